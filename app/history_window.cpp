#include "history_window.h"

#include <QApplication>
#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>
#include <limits>

#include "history_recorder.h"
#include "record_columns.h"
#include "record_rows.h"

namespace {

// How often an open History window looks for records a read has added. It
// reads the file again when a read has ended, and during a long read at
// most every RELOAD_DURING_READ_MS, so that it takes little of the window
// thread while the read's handlers run.
constexpr int WATCH_MS = 1000;
constexpr int RELOAD_DURING_READ_MS = 10000;

const QColor FAILED_BACKGROUND(255, 214, 214);
const QColor CONDITIONAL_BACKGROUND(255, 240, 190);

QVariant verdict_background(Verdict v) {
    switch (v) {
    case Verdict::Fail:
        return FAILED_BACKGROUND;
    case Verdict::Conditional:
        return CONDITIONAL_BACKGROUND;
    case Verdict::Pass:
        break;
    }
    return {};
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QString unit_sign(bool fahrenheit) {
    return fahrenheit ? QStringLiteral("\u2109") : QStringLiteral("\u2103");
}

// A check's time for the chart; invalid dates and times have none.
std::optional<QDateTime> check_time(const RecordFields& f) {
    const RecordDate d = unpack_date(f.date);
    const QDate date(2000 + d.year, d.month, d.day);
    const QTime time(f.hour, f.minute);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time);
}

double in_unit(double hundredthsCelsius, bool fahrenheit) {
    return hundredthsCelsius / 100.0 * (fahrenheit ? 9.0 / 5.0 : 1.0);
}

enum ThermometerColumn {
    Serial,
    Checks,
    First,
    Last,
    LastDiff,
    LastLimit,
    WorstDiff,
    Passed,
    Conditional,
    Failed,
    VerdictColumn
};

enum RecordColumn {
    Date,
    Time,
    Irt,
    Target,
    BlackBody,
    Difference,
    Limit,
    RecordVerdict,
    Index,
    FirstRead,
    RecordColumns
};

enum RegisterColumn {
    RegSerial,
    RegModel,
    RegLocation,
    RegOwner,
    RegInterval,
    RegStatus,
    RegNote,
    RegLastCheck,
    RegLastVerdict,
    RegNextDue,
    RegDue,
    RegisterColumns
};

// The setting origin a change from this window names in its event.
constexpr const char* WINDOW_ORIGIN = "the History window";

} // namespace

// ---------------------------------------------------------------------------

void ThermometerModel::reset_rows(std::vector<ThermometerSummary> r, bool f) {
    beginResetModel();
    rows = std::move(r);
    inF = f;
    endResetModel();
}

int ThermometerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int ThermometerModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : VerdictColumn + 1;
}

QVariant ThermometerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return {};
    }
    const ThermometerSummary& s = rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::BackgroundRole) {
        return verdict_background(s.lastVerdict);
    }
    if (role == Qt::TextAlignmentRole) {
        const bool number = index.column() != Serial && index.column() != First &&
                            index.column() != Last && index.column() != VerdictColumn;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    // Sorting goes by the values, showing by the texts.
    const bool sort = role == Qt::UserRole;
    if (role != Qt::DisplayRole && !sort) {
        return {};
    }
    switch (index.column()) {
    case Serial:
        return text(s.serial);
    case Checks:
        return static_cast<qlonglong>(s.checks);
    case First:
        return sort ? QVariant(check_stamp(s.first)) : QVariant(text(check_time_text(s.first)));
    case Last:
        return sort ? QVariant(check_stamp(s.last)) : QVariant(text(check_time_text(s.last)));
    case LastDiff:
        return sort ? QVariant(static_cast<int>(s.last.difference))
                    : QVariant(text(hundredths_text(s.last.difference, inF)));
    case LastLimit:
        return sort ? QVariant(s.lastLimit) : QVariant(text(hundredths_text(s.lastLimit, inF)));
    case WorstDiff:
        return sort ? QVariant(std::abs(static_cast<int>(s.worstDifference)))
                    : QVariant(text(hundredths_text(s.worstDifference, inF)));
    case Passed:
        return static_cast<qlonglong>(s.passed);
    case Conditional:
        return static_cast<qlonglong>(s.conditional);
    case Failed:
        return static_cast<qlonglong>(s.failed);
    case VerdictColumn:
        return QString::fromUtf8(verdict_text(s.lastVerdict));
    }
    return {};
}

QVariant ThermometerModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    const QString u = unit_sign(inF);
    const QString names[] = {QStringLiteral("Serial"),
                             QStringLiteral("Checks"),
                             QStringLiteral("First check"),
                             QStringLiteral("Last check"),
                             QStringLiteral("Last difference(%1)").arg(u),
                             QStringLiteral("Limit(%1)").arg(u),
                             QStringLiteral("Worst difference(%1)").arg(u),
                             QStringLiteral("Passed"),
                             QStringLiteral("Conditional"),
                             QStringLiteral("Failed"),
                             QStringLiteral("Verdict")};
    return section >= 0 && section <= VerdictColumn ? names[section] : QVariant();
}

// ---------------------------------------------------------------------------

void RecordModel::show_records(sqlite3* handle, const HistoryFilter& f, bool fahrenheit) {
    beginResetModel();
    db = handle;
    filter = f;
    inF = fahrenheit;
    rows.clear();
    exhausted = db == nullptr || filter.serial.empty();
    endResetModel();
}

int RecordModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int RecordModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RecordColumns;
}

bool RecordModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !exhausted;
}

void RecordModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || exhausted) {
        return;
    }
    std::vector<KeptRecord> page;
    std::string error;
    if (!history_records(db, filter, static_cast<long>(rows.size()), PAGE, page, error)) {
        exhausted = true;
        return;
    }
    exhausted = static_cast<long>(page.size()) < PAGE;
    if (page.empty()) {
        return;
    }
    const int first = static_cast<int>(rows.size());
    beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
    rows.insert(rows.end(), std::make_move_iterator(page.begin()),
                std::make_move_iterator(page.end()));
    endInsertRows();
}

QVariant RecordModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return {};
    }
    const KeptRecord& r = rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::BackgroundRole) {
        return verdict_background(r.kept.verdict);
    }
    if (role == Qt::ToolTipRole && index.column() == RecordVerdict) {
        return text(r.kept.rule + (r.kept.fixedAtCheck ? ""
                                                       : " (evaluated when the history was "
                                                         "brought up to date, not when "
                                                         "checked)"));
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const RecordFields& f = r.fields;
    switch (index.column()) {
    case Date:
        return text(iso_date_text(unpack_date(f.date)));
    case Time:
        return text(time_24h_text(f.hour, f.minute));
    case Irt:
        return text(format_irt_version(f.irtVersion));
    case Target:
        return text(plain_temperature(f.targetTemp, inF));
    case BlackBody:
        return text(plain_temperature(f.blackBodyTemp, inF));
    case Difference:
        // What decided: to the hundredth.
        return text(hundredths_text(f.difference, inF));
    case Limit:
        return text(hundredths_text(r.kept.limit, inF));
    case RecordVerdict:
        return QString::fromUtf8(verdict_text(r.kept.verdict));
    case Index:
        return static_cast<qlonglong>(r.index) + 1;
    case FirstRead:
        return text(r.firstRead);
    }
    return {};
}

QVariant RecordModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    const auto heading = [this](RecordField field) { return text(field_heading(field, inF)); };
    const QString names[] = {heading(RecordField::Date),
                             heading(RecordField::Time),
                             heading(RecordField::IrtVersion),
                             heading(RecordField::Target),
                             heading(RecordField::BlackBody),
                             heading(RecordField::Difference),
                             QStringLiteral("Limit(%1)").arg(unit_sign(inF)),
                             QStringLiteral("Verdict"),
                             heading(RecordField::Index),
                             QStringLiteral("First read")};
    return section >= 0 && section < RecordColumns ? names[section] : QVariant();
}

// ---------------------------------------------------------------------------

void RegisterModel::reset_rows(std::vector<ThermometerDue> r) {
    beginResetModel();
    rows = std::move(r);
    endResetModel();
}

int RegisterModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int RegisterModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RegisterColumns;
}

QVariant RegisterModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return {};
    }
    const ThermometerDue& t = rows[static_cast<std::size_t>(index.row())];
    const bool inService = t.entry.status == STATUS_IN_SERVICE;
    if (role == Qt::BackgroundRole) {
        // Marked only where it matters: a thermometer in service.
        return !inService                         ? QVariant()
               : t.standing == Standing::Overdue  ? QVariant(FAILED_BACKGROUND)
               : t.standing == Standing::DueToday ? QVariant(CONDITIONAL_BACKGROUND)
                                                  : QVariant();
    }
    if (role == Qt::ForegroundRole) {
        return inService ? QVariant() : QVariant(QColor(Qt::darkGray));
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(
            Qt::AlignVCenter | (index.column() == RegInterval ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role == Qt::UserRole) {
        if (index.column() == RegInterval) {
            return static_cast<qlonglong>(t.entry.intervalDays);
        }
        if (index.column() == RegNextDue) {
            // "now" sorts first.
            return static_cast<qlonglong>(t.nextDue ? t.nextDue->time_since_epoch().count()
                                                    : std::numeric_limits<int>::min());
        }
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::UserRole) {
        return {};
    }
    switch (index.column()) {
    case RegSerial:
        return text(t.entry.serial);
    case RegModel:
    case RegLocation:
    case RegOwner:
    case RegInterval:
    case RegStatus:
    case RegNote:
        return text(entry_field(
            t.entry, REGISTER_FIELDS[static_cast<std::size_t>(index.column() - RegModel)]));
    case RegLastCheck:
        return text(t.lastCheck);
    case RegLastVerdict:
        return text(t.lastVerdict);
    case RegNextDue:
        return t.nextDue ? text(day_text(*t.nextDue)) : QStringLiteral("now");
    case RegDue:
        return inService ? QString::fromUtf8(standing_text(t.standing)) : QString();
    default:
        return {};
    }
}

QVariant RegisterModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    const QString names[] = {QStringLiteral("Serial"),
                             QStringLiteral("Model"),
                             QStringLiteral("Location"),
                             QStringLiteral("Owner"),
                             QStringLiteral("Interval (days)"),
                             QStringLiteral("Status"),
                             QStringLiteral("Note"),
                             QStringLiteral("Last check"),
                             QStringLiteral("Last verdict"),
                             QStringLiteral("Next due"),
                             QStringLiteral("Due")};
    return section >= 0 && section < RegisterColumns ? names[section] : QVariant();
}

Qt::ItemFlags RegisterModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() >= RegModel && index.column() <= RegNote) {
        f |= Qt::ItemIsEditable;
    }
    return f;
}

bool RegisterModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.column() < RegModel ||
        index.column() > RegNote || index.row() >= static_cast<int>(rows.size())) {
        return false;
    }
    ThermometerEntry entry = rows[static_cast<std::size_t>(index.row())].entry;
    const char* field = REGISTER_FIELDS[static_cast<std::size_t>(index.column() - RegModel)];
    const std::string typed = value.toString().trimmed().toStdString();
    if (typed == entry_field(entry, field)) {
        return false;
    }
    const std::string fault = set_entry_field(entry, field, typed);
    if (edited) {
        edited(entry, fault);
    }
    return false; // shown when the history has it
}

// ---------------------------------------------------------------------------

HistoryWindow::HistoryWindow(std::string historyFile, std::function<bool()> inFahrenheit,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), file(std::move(historyFile)),
      fahrenheit(std::move(inFahrenheit)) {
    setWindowTitle(QStringLiteral("History"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(900, 640);

    SerialFilter = new QLineEdit(this);
    SerialFilter->setPlaceholderText(QStringLiteral("Serial"));
    SerialFilter->setClearButtonEnabled(true);
    SinceCheck = new QCheckBox(QStringLiteral("Checked since"), this);
    SinceDate = new QDateEdit(QDate::currentDate().addYears(-1), this);
    SinceDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    SinceDate->setCalendarPopup(true);
    SinceDate->setEnabled(false);
    Tolerance = new QLineEdit(this);
    Tolerance->setToolTip(text(setting_key("tolerance")->meaning));
    Tolerance->setAccessibleName(QStringLiteral("Tolerance"));
    GuardBand = new QLineEdit(this);
    GuardBand->setToolTip(text(setting_key("guard-band")->meaning));
    GuardBand->setAccessibleName(QStringLiteral("Guard band"));
    Tolerance->setMinimumWidth(60);
    Tolerance->setMaximumWidth(180);
    GuardBand->setMaximumWidth(60);
    auto* exportButton = new QPushButton(QStringLiteral("Export CSV\u2026"), this);
    Problem = new QLabel(this);
    Problem->setWordWrap(true);
    Problem->hide();

    auto* filters = new QHBoxLayout;
    filters->addWidget(SerialFilter, 1);
    filters->addWidget(SinceCheck);
    filters->addWidget(SinceDate);
    filters->addSpacing(12);
    filters->addWidget(new QLabel(QStringLiteral("Tolerance(\u2103) \u00B1"), this));
    filters->addWidget(Tolerance);
    filters->addWidget(new QLabel(QStringLiteral("Guard band(\u2103)"), this));
    filters->addWidget(GuardBand);
    filters->addSpacing(12);
    filters->addWidget(exportButton);

    thermometerModel = new ThermometerModel(this);
    thermometerView = new QSortFilterProxyModel(this);
    thermometerView->setSourceModel(thermometerModel);
    thermometerView->setSortRole(Qt::UserRole);
    thermometerView->setFilterKeyColumn(Serial);
    thermometerView->setFilterCaseSensitivity(Qt::CaseInsensitive);
    Thermometers = new QTableView(this);
    Thermometers->setModel(thermometerView);
    Thermometers->setSortingEnabled(true);
    Thermometers->sortByColumn(Serial, Qt::AscendingOrder);
    Thermometers->setSelectionBehavior(QAbstractItemView::SelectRows);
    Thermometers->setSelectionMode(QAbstractItemView::SingleSelection);
    Thermometers->verticalHeader()->hide();
    Thermometers->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    recordModel = new RecordModel(this);
    Records = new QTableView(this);
    Records->setModel(recordModel);
    Records->verticalHeader()->hide();
    Records->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    differences = new QLineSeries;
    differences->setName(QStringLiteral("Difference"));
    differences->setPointsVisible(true);
    upper = new QLineSeries;
    lower = new QLineSeries;
    band = new QAreaSeries(upper, lower);
    band->setName(QStringLiteral("Limit"));
    band->setColor(QColor(0, 160, 0, 50));
    band->setBorderColor(QColor(0, 160, 0, 120));
    auto* chart = new QChart;
    chart->addSeries(band);
    chart->addSeries(differences);
    timeAxis = new QDateTimeAxis;
    timeAxis->setFormat(QStringLiteral("MMM yyyy"));
    timeAxis->setTickCount(5);
    valueAxis = new QValueAxis;
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(valueAxis, Qt::AlignLeft);
    for (QAbstractSeries* s :
         {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(differences)}) {
        s->attachAxis(timeAxis);
        s->attachAxis(valueAxis);
    }
    chart->legend()->setAlignment(Qt::AlignBottom);
    Chart = new QChartView(chart, this);
    Chart->setRenderHint(QPainter::Antialiasing);
    Chart->setMinimumSize(380, 200);

    auto* below = new QSplitter(Qt::Horizontal, this);
    below->addWidget(Records);
    below->addWidget(Chart);
    below->setStretchFactor(0, 1);
    below->setStretchFactor(1, 1);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(Thermometers);
    split->addWidget(below);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    registerModel = new RegisterModel(this);
    registerModel->edited = [this](const ThermometerEntry& e, const std::string& fault) {
        register_edited(e, fault);
    };
    registerView = new QSortFilterProxyModel(this);
    registerView->setSourceModel(registerModel);
    registerView->setSortRole(Qt::UserRole);
    registerView->setFilterKeyColumn(RegSerial);
    registerView->setFilterCaseSensitivity(Qt::CaseInsensitive);
    Register = new QTableView(this);
    Register->setModel(registerView);
    Register->setSortingEnabled(true);
    Register->sortByColumn(RegSerial, Qt::AscendingOrder);
    Register->setSelectionBehavior(QAbstractItemView::SelectRows);
    Register->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed);
    Register->verticalHeader()->hide();
    Register->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    DueLine = new QLabel(this);
    DueLine->setAccessibleName(QStringLiteral("Overdue"));
    DueLine->hide();
    Tabs = new QTabWidget(this);
    Tabs->addTab(split, QStringLiteral("Checks"));
    Tabs->addTab(Register, QStringLiteral("Thermometers"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(Problem);
    layout->addWidget(DueLine);
    layout->addWidget(Tabs, 1);

    connect(SerialFilter, &QLineEdit::textChanged, thermometerView,
            &QSortFilterProxyModel::setFilterFixedString);
    connect(SerialFilter, &QLineEdit::textChanged, registerView,
            &QSortFilterProxyModel::setFilterFixedString);
    connect(SinceCheck, &QCheckBox::toggled, this, [this](bool on) {
        SinceDate->setEnabled(on);
        reload();
    });
    connect(SinceDate, &QDateEdit::dateChanged, this, [this] { reload(); });
    connect(Tolerance, &QLineEdit::editingFinished, this,
            [this] { setting_edited(Tolerance, "tolerance"); });
    connect(GuardBand, &QLineEdit::editingFinished, this,
            [this] { setting_edited(GuardBand, "guard-band"); });
    connect(Thermometers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { show_selected(); });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export CSV"),
                                                          QStringLiteral("thermometers.csv"),
                                                          QStringLiteral("CSV files (*.csv)"));
        QString error;
        if (!path.isEmpty() && !export_csv(path, error)) {
            Problem->setText(error);
            Problem->show();
        }
    });

    watch = new QTimer(this);
    watch->setInterval(WATCH_MS);
    connect(watch, &QTimer::timeout, this, [this] {
        const bool readEnded = history_reads_kept() != seenReads;
        const bool added = history_commits() != seenCommits;
        if (readEnded || (added && QDateTime::currentMSecsSinceEpoch() - lastReloadMs >=
                                       RELOAD_DURING_READ_MS)) {
            reload();
        }
    });
    watch->start();
    reload();
}

HistoryWindow::~HistoryWindow() = default;

HistoryFilter HistoryWindow::current_filter() const {
    HistoryFilter f;
    if (SinceCheck->isChecked()) {
        f.since = parse_since(SinceDate->date().toString(Qt::ISODate).toStdString());
    }
    return f;
}

void HistoryWindow::show_problem(const std::string& message) {
    Problem->setText(text(message));
    Problem->setVisible(!message.empty());
}

// A setting typed in: checked here, written by the history's writer.
void HistoryWindow::setting_edited(QLineEdit* box, const std::string& key) {
    const std::string value = box->text().trimmed().toStdString();
    if (value == setting_value(settings, key)) {
        return;
    }
    if (const std::string problem = setting_problem(key, value); !problem.empty()) {
        show_problem("The setting is not changed: " + problem + ".");
        box->setText(text(setting_value(settings, key)));
        return;
    }
    QPointer<HistoryWindow> self(this);
    history_change_setting(file, key, value, WINDOW_ORIGIN, [self](std::string problem) {
        QMetaObject::invokeMethod(
            qApp,
            [self, problem] {
                if (self) {
                    self->setting_done(problem);
                }
            },
            Qt::QueuedConnection);
    });
}

void HistoryWindow::setting_done(const std::string& problem) {
    db.close(); // read afresh: the file may be new or brought up to date
    reload();
    if (!problem.empty()) {
        // The boxes show what the history holds, not what was typed.
        Tolerance->setText(text(setting_value(settings, "tolerance")));
        GuardBand->setText(text(setting_value(settings, "guard-band")));
        show_problem("The setting is not changed: " + problem + ".");
    }
}

// An edit in the register: checked here, written by the history's writer.
void HistoryWindow::register_edited(const ThermometerEntry& entry, const std::string& fault) {
    if (!fault.empty()) {
        show_problem("The register is not changed: " + fault + ".");
        return;
    }
    QPointer<HistoryWindow> self(this);
    history_change_thermometer(file, entry, WINDOW_ORIGIN, [self](std::string problem) {
        QMetaObject::invokeMethod(
            qApp,
            [self, problem] {
                if (self) {
                    self->register_done(problem);
                }
            },
            Qt::QueuedConnection);
    });
}

void HistoryWindow::register_done(const std::string& problem) {
    db.close(); // read afresh: the file may be new or brought up to date
    reload();
    if (!problem.empty()) {
        show_problem("The register is not changed: " + problem + ".");
    }
}

void HistoryWindow::reload() {
    seenCommits = history_commits();
    seenReads = history_reads_kept();
    lastReloadMs = QDateTime::currentMSecsSinceEpoch();
    std::string error;
    std::string problem;
    if (!db.is_open() && !file.empty() &&
        !open_history_for_reading(db, file, error, HistoryOpen::ReadCurrent)) {
        if (db.older() && !updating && updateProblem.empty()) {
            // Brought up to date on the writer, never on this thread.
            updating = true;
            QPointer<HistoryWindow> self(this);
            history_bring_up_to_date(file, [self](std::string why) {
                QMetaObject::invokeMethod(
                    qApp,
                    [self, why] {
                        if (self) {
                            self->updating = false;
                            self->db.close();
                            self->reload();
                            if (!why.empty()) {
                                self->show_problem(
                                    "The history cannot be brought up to date: " + why + ".");
                            }
                        }
                    },
                    Qt::QueuedConnection);
            });
        }
        problem = db.older() && !updateProblem.empty() ? updateProblem
                  : db.older()    ? "The history is being brought up to date\u2026"
                  : error.empty() ? "No read has been kept yet."
                                  : "The history cannot be read: " + error + ".";
    }
    std::vector<ThermometerSummary> rows;
    std::vector<ThermometerDue> due;
    if (db.is_open() && (!read_settings(db.handle(), settings, error) ||
                         !history_summary(db.handle(), current_filter(), rows, error) ||
                         !register_due(db.handle(), register_today(), 0, due, error))) {
        problem = "The history cannot be read: " + error + ".";
        db.close();
    }
    show_problem(problem);
    long overdue = 0;
    for (const ThermometerDue& t : due) {
        overdue += t.listedAsDue && t.standing == Standing::Overdue;
    }
    DueLine->setText(overdue == 1 ? QStringLiteral("1 thermometer is overdue")
                                  : QStringLiteral("%1 thermometers are overdue").arg(overdue));
    DueLine->setVisible(overdue > 0);
    registerModel->reset_rows(std::move(due));
    if (!loadedOnce && db.is_open()) {
        loadedOnce = true;
        Tabs->setCurrentWidget(overdue > 0 ? static_cast<QWidget*>(Register) : Tabs->widget(0));
    }
    for (auto [box, key] :
         {std::pair{Tolerance, "tolerance"}, std::pair{GuardBand, "guard-band"}}) {
        if (!box->hasFocus()) {
            box->setText(text(setting_value(settings, key)));
        }
    }
    QString selected;
    const QModelIndex current = Thermometers->currentIndex();
    if (current.isValid()) {
        selected = current.siblingAtColumn(Serial).data().toString();
    }
    thermometerModel->reset_rows(std::move(rows), fahrenheit());
    // The same thermometer stays selected; at first the first one is.
    int row = 0;
    for (int r = 0; r < thermometerView->rowCount(); ++r) {
        if (thermometerView->index(r, Serial).data().toString() == selected) {
            row = r;
        }
    }
    if (thermometerView->rowCount() > 0) {
        Thermometers->setCurrentIndex(thermometerView->index(row, Serial));
    }
    show_selected();
}

void HistoryWindow::show_selected() {
    const QModelIndex current = Thermometers->currentIndex();
    HistoryFilter f = current_filter();
    f.serial = current.isValid() ? current.siblingAtColumn(Serial).data().toString().toStdString()
                                 : std::string();
    recordModel->show_records(db.is_open() && !f.serial.empty() ? db.handle() : nullptr, f,
                              fahrenheit());
    if (recordModel->canFetchMore({})) {
        recordModel->fetchMore({});
    }
    draw_chart(f.serial);
}

void HistoryWindow::draw_chart(const std::string& serial) {
    QList<QPointF> points;
    const bool inF = fahrenheit();
    HistoryFilter f = current_filter();
    f.serial = serial;
    std::vector<KeptRecord> kept;
    std::string error;
    if (db.is_open() && !serial.empty()) {
        history_records(db.handle(), f, 0, -1, kept, error);
    }
    double lowest = 0;
    double highest = 0;
    // The band follows the limit kept with each check.
    QList<QPointF> limits;
    for (const KeptRecord& r : kept) {
        if (const std::optional<QDateTime> t = check_time(r.fields)) {
            const double y = in_unit(r.fields.difference, inF);
            const double x = static_cast<double>(t->toMSecsSinceEpoch());
            points.append(QPointF(x, y));
            limits.append(QPointF(x, in_unit(r.kept.limit, inF)));
            lowest = std::min(lowest, y);
            highest = std::max(highest, y);
        }
    }
    differences->replace(points);
    std::string fault;
    const std::optional<Limits> now =
        parse_limits(setting_value(settings, "tolerance"), false, fault);
    double tol = limits.isEmpty() ? in_unit(now ? now->elsewhere : 0, inF) : limits.front().y();
    QDateTime from = QDateTime::currentDateTime().addDays(-30);
    QDateTime to = QDateTime::currentDateTime();
    if (!points.isEmpty()) {
        from = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(points.front().x())).addDays(-1);
        to = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(points.back().x())).addDays(1);
    }
    const double x0 = static_cast<double>(from.toMSecsSinceEpoch());
    const double x1 = static_cast<double>(to.toMSecsSinceEpoch());
    QList<QPointF> top = {QPointF(x0, tol)};
    for (const QPointF& p : limits) {
        top.append(QPointF(p.x(), top.back().y()));
        top.append(p);
        tol = std::max(tol, p.y());
    }
    top.append(QPointF(x1, top.back().y()));
    QList<QPointF> bottom;
    for (const QPointF& p : top) {
        bottom.append(QPointF(p.x(), -p.y()));
    }
    upper->replace(top);
    lower->replace(bottom);
    timeAxis->setRange(from, to);
    const double reach = std::max({tol, -lowest, highest}) * 1.2 + 0.1;
    valueAxis->setRange(-reach, reach);
    valueAxis->setTitleText(QStringLiteral("Difference(%1)").arg(unit_sign(inF)));
    Chart->chart()->setTitle(serial.empty() ? QString() : text(serial));
}

std::string HistoryWindow::table_csv() const {
    std::string csv = summary_csv_header();
    for (int r = 0; r < thermometerView->rowCount(); ++r) {
        const QModelIndex source = thermometerView->mapToSource(thermometerView->index(r, 0));
        csv +=
            summary_csv_line(thermometerModel->summaries()[static_cast<std::size_t>(source.row())],
                             thermometerModel->fahrenheit());
    }
    return csv;
}

bool HistoryWindow::export_csv(const QString& path, QString& error) const {
    QSaveFile out(path);
    const std::string csv = table_csv();
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
        !out.commit()) {
        error =
            QStringLiteral("The table could not be saved to %1: %2.").arg(path, out.errorString());
        return false;
    }
    return true;
}

HistoryWindow* show_history_window(QWidget* owner, const std::string& file,
                                   std::function<bool()> fahrenheit) {
    static QPointer<HistoryWindow> open;
    if (!open) {
        open = new HistoryWindow(file, std::move(fahrenheit), owner);
    }
    open->show();
    open->raise();
    open->activateWindow();
    return open;
}
