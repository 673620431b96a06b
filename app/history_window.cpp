/*
 * Builds and runs the History window: filters and what-if boxes above two tabs, one with the
 * thermometer summary, its records and its chart, the other with the register. Every read of the
 * history file runs on one worker shared by all windows, through a HistoryReads object the tasks
 * share. The summary, records and chart reads each raise their own counter in it, and a task or
 * its reply is dropped once that counter has moved on, so only the newest request is shown.
 * Replies come back to the window thread as queued calls guarded by QPointer. Changes go to the
 * history's writer, and their replies set `reopen` so the next read opens the file afresh.
 */
#include "app/history_window.h"

#include "app/message_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QToolButton>
#include <QToolTip>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/history_text.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "files/private_files.h"
#include "history/history_recorder.h"
#include "sync/server_connection.h"
#include "worker/worker.h"

namespace {

// How often an open History window looks for records a read has added. It
// reads the file again when a read has ended, and during a long read at
// most every RELOAD_DURING_READ_MS, so that it takes little of the window
// thread while the read's handlers run.
constexpr int WATCH_MS = 1000;
constexpr int RELOAD_DURING_READ_MS = 10000;
// The setting origin a change from this window names in its event.
constexpr const char* WINDOW_ORIGIN = "the History window";

// A message of the window in one line, with a button that closes it; the
// whole text in its tooltip when the line is too narrow for it. Shown and
// hidden as the label it is.
class MessageLine : public QLabel {
  public:
    // The close button is parented to the label's parent, not the label, so row() can lay it out
    // beside the label.
    explicit MessageLine(QWidget* parent) : QLabel(parent), close(new QToolButton(parent)) {
        setWordWrap(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A long text is cut at the window's edge, never widening it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        close->setText(QStringLiteral("\u2715"));
        close->setAutoRaise(true);
        close->setToolTip(QStringLiteral("Close this message"));
        close->setAccessibleName(QStringLiteral("Close the message"));
        close->hide();
        // Hiding the label also hides the button, through setVisible.
        QObject::connect(close, &QToolButton::clicked, this, [this] { hide(); });
    }
    // hide() and show() both go through setVisible, so this one override keeps the label and its
    // button shown together.
    void setVisible(bool visible) override {
        QLabel::setVisible(visible);
        close->setVisible(visible);
    }
    // The label and its button side by side.
    QHBoxLayout* row() {
        auto* r = new QHBoxLayout;
        r->addWidget(this, 1);
        r->addWidget(close);
        return r;
    }

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ToolTip) {
            // The whole text is shown as a tooltip however wide the line is, in place of the
            // label's own tooltip.
            QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
            return true;
        }
        return QLabel::event(e);
    }

  private:
    QToolButton* close;
};

// The window's own settings; nullptr when their folder cannot be ours.
std::unique_ptr<QSettings> window_settings() {
    // settings_file is empty when Qt has no config location.
    const QString file = HistoryWindow::settings_file();
    files::FolderProblem problem;
    // The settings are used only when make_private_folder succeeds. Otherwise size and folder are
    // simply not remembered.
    if (file.isEmpty() ||
        !files::make_private_folder(QFileInfo(file).absolutePath().toStdString(), problem)) {
        return nullptr;
    }
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// A save dialog's path: in the folder saved to last (the current folder
// the first time), and that folder kept for the next.
QString in_last_folder(const QString& suggested) {
    const std::unique_ptr<QSettings> settings = window_settings();
    const QString folder = settings ? settings->value(QStringLiteral("saveFolder")).toString()
                                    : QString();
    // QDir::filePath joins the remembered folder and the suggested name.
    return folder.isEmpty() ? suggested : QDir(folder).filePath(suggested);
}
void keep_last_folder(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    // Keeps the folder of the chosen file, not the file itself.
    if (const std::unique_ptr<QSettings> settings = window_settings()) {
        settings->setValue(QStringLiteral("saveFolder"), QFileInfo(path).absolutePath());
    }
}

// The History windows read the file on this worker, one task at a time.
Worker& reads_worker() {
    // A function-local static: built on first use and shared by every History window, so their
    // reads run one at a time.
    static Worker worker;
    return worker;
}

// Runs `done` with the window on the window thread, if it is still open.
template <typename Done> void on_window_thread(const QPointer<HistoryWindow>& self, Done done) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Queued to the application object on the main thread, so `done` runs there from whatever
        // thread calls this. With no application, nothing runs.
        QMetaObject::invokeMethod(
            app,
            [self, done = std::move(done)]() mutable {
                // The QPointer is null once the window has been deleted on close, so a late reply
                // is discarded.
                if (self) {
                    done(*self);
                }
            },
            Qt::QueuedConnection);
    }
}

} // namespace

HistoryWindow::HistoryWindow(std::string historyFile, std::function<bool()> inFahrenheit,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), file(std::move(historyFile)),
      fahrenheit(std::move(inFahrenheit)), reads(std::make_shared<HistoryReads>()) {
    reads->file = file;
    setWindowTitle(QStringLiteral("History"));
    // Deleted on close: the destructor saves the size, and show_history_window's QPointer becomes
    // null.
    setAttribute(Qt::WA_DeleteOnClose);
    {
        const std::unique_ptr<QSettings> settings = window_settings();
        // A size that was never saved, or cannot be read, is invalid and replaced by the default.
        QSize size = settings ? settings->value(QStringLiteral("size")).toSize() : QSize();
        if (!size.isValid()) {
            size = default_size();
        }
        if (const QScreen* s = QGuiApplication::primaryScreen()) {
            // Keeps a saved size within the present screen, for example after moving to a smaller
            // display.
            size = size.boundedTo(s->availableGeometry().size());
        }
        resize(size);
    }

    SerialFilter = new QLineEdit(this);
    SerialFilter->setPlaceholderText(QStringLiteral("Serial"));
    SerialFilter->setClearButtonEnabled(true);
    AllStations = new QPushButton(QStringLiteral("All stations"), this);
    AllStations->setCheckable(true);
    AllStations->setToolTip(QStringLiteral("Show every station's checks, from the lab's server"));
    // summary_loaded shows it only when the lab has a server setting.
    AllStations->hide();
    SinceCheck = new QCheckBox(QStringLiteral("Checked since"), this);
    SinceDate = new QDateEdit(QDate::currentDate().addYears(-1), this);
    SinceDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    SinceDate->setCalendarPopup(true);
    // Enabled only while SinceCheck is on.
    SinceDate->setEnabled(false);
    Tolerance = new QLineEdit(this);
    Tolerance->setToolTip(
        QStringLiteral("What if: judge every check shown by this tolerance instead of its kept "
                       "verdict; nothing is written (empty: the lab's). ") +
        to_qstring(setting_key("tolerance")->meaning));
    Tolerance->setAccessibleName(QStringLiteral("What if tolerance"));
    Tolerance->setClearButtonEnabled(true);
    GuardBand = new QLineEdit(this);
    GuardBand->setToolTip(QStringLiteral("What if: judge with this guard band; nothing is written "
                                         "(empty: the lab's). ") +
                          to_qstring(setting_key("guard-band")->meaning));
    GuardBand->setAccessibleName(QStringLiteral("What if guard band"));
    WhatIfNote = new QLabel(this);
    WhatIfNote->setWordWrap(true);
    WhatIfNote->setAccessibleName(QStringLiteral("What if"));
    WhatIfNote->hide();
    SettingsButton = new QPushButton(QStringLiteral("Settings\u2026"), this);
    SettingsButton->setToolTip(
        QStringLiteral("Change the lab's settings: tolerance, guard band, lab, reference"));
    Tolerance->setMinimumWidth(60);
    Tolerance->setMaximumWidth(180);
    GuardBand->setMaximumWidth(60);
    auto* exportButton = new QPushButton(QStringLiteral("Export CSV\u2026"), this);
    CertificateButton = new QPushButton(QStringLiteral("Certificate\u2026"), this);
    CertificateButton->setToolTip(
        QStringLiteral("Save the certificate of verification of the selected thermometer as a "
                       "PDF"));
    ReportButton = new QPushButton(QStringLiteral("Report\u2026"), this);
    ReportButton->setToolTip(
        QStringLiteral("Save the report of the newest read, every thermometer of it, as a PDF"));
    auto* documentOutcome = new MessageLine(this);
    // The label is kept as a member. The local pointer is used later for row().
    DocumentOutcome = documentOutcome;
    DocumentOutcome->hide();
    auto* problem = new MessageLine(this);
    Problem = problem;
    Problem->hide();
    Loading = new QLabel(QStringLiteral("Loading\u2026"), this);
    Loading->hide();

    auto* filters = new QHBoxLayout;
    filters->addWidget(SerialFilter, 1);
    filters->addWidget(AllStations);
    filters->addWidget(SinceCheck);
    filters->addWidget(SinceDate);
    filters->addSpacing(12);
    filters->addSpacing(12);
    filters->addWidget(exportButton);
    filters->addWidget(CertificateButton);
    filters->addWidget(ReportButton);
    filters->addWidget(Loading);
    // A row of its own: the what if, which writes nothing, and the lab's
    // settings, which are changed only in their dialog.
    auto* whatIf = new QHBoxLayout;
    whatIf->addWidget(new QLabel(QStringLiteral("What if: tolerance(\u2103) \u00B1"), this));
    whatIf->addWidget(Tolerance);
    whatIf->addWidget(new QLabel(QStringLiteral("guard band(\u2103)"), this));
    whatIf->addWidget(GuardBand);
    whatIf->addSpacing(12);
    whatIf->addWidget(WhatIfNote, 100);
    whatIf->addStretch(1); // the button at the right end, with or without the note
    whatIf->addWidget(SettingsButton);

    thermometerModel = new ThermometerModel(this);
    thermometerView = new QSortFilterProxyModel(this);
    thermometerView->setSourceModel(thermometerModel);
    // The proxy sorts by the UserRole values and filters case-insensitively on the serial text.
    thermometerView->setSortRole(Qt::UserRole);
    thermometerView->setFilterKeyColumn(ThermometerModel::Serial);
    thermometerView->setFilterCaseSensitivity(Qt::CaseInsensitive);
    Thermometers = new QTableView(this);
    Thermometers->setModel(thermometerView);
    Thermometers->setSortingEnabled(true);
    Thermometers->sortByColumn(ThermometerModel::Serial, Qt::AscendingOrder);
    Thermometers->setSelectionBehavior(QAbstractItemView::SelectRows);
    Thermometers->setSelectionMode(QAbstractItemView::SingleSelection);
    Thermometers->verticalHeader()->hide();
    Thermometers->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    // The model asks for its pages through ask_page, which reads on the worker.
    recordModel =
        new RecordModel([this](const HistoryFilter& f, const std::optional<RecordKey>& after,
                               std::uint64_t request) { ask_page(f, after, request); },
                        this);
    Records = new QTableView(this);
    Records->setModel(recordModel);
    Records->verticalHeader()->hide();
    Records->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    Chart = new HistoryChart(this);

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
    // Register edits, with their fault, come to register_edited.
    registerModel->edited = [this](const ThermometerEntry& e, const std::string& fault) {
        register_edited(e, fault);
    };
    registerView = new QSortFilterProxyModel(this);
    registerView->setSourceModel(registerModel);
    registerView->setSortRole(Qt::UserRole);
    registerView->setFilterKeyColumn(RegisterModel::RegSerial);
    registerView->setFilterCaseSensitivity(Qt::CaseInsensitive);
    Register = new QTableView(this);
    Register->setModel(registerView);
    Register->setSortingEnabled(true);
    Register->sortByColumn(RegisterModel::RegSerial, Qt::AscendingOrder);
    Register->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With AnyKeyPressed, typing on a selected cell starts editing it.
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
    layout->addLayout(whatIf);
    layout->addLayout(problem->row());
    layout->addLayout(documentOutcome->row());
    layout->addWidget(DueLine);
    layout->addWidget(Tabs, 1);

    // The same serial text filters both the summary and the register.
    connect(SerialFilter, &QLineEdit::textChanged, thermometerView,
            &QSortFilterProxyModel::setFilterFixedString);
    connect(SerialFilter, &QLineEdit::textChanged, registerView,
            &QSortFilterProxyModel::setFilterFixedString);
    // The date edit is usable only while the box is checked. Either change reloads with the new
    // filter.
    connect(SinceCheck, &QCheckBox::toggled, this, [this](bool on) {
        SinceDate->setEnabled(on);
        reload();
    });
    connect(SinceDate, &QDateEdit::dateChanged, this, [this] { reload(); });
    connect(AllStations, &QPushButton::toggled, this, [this] { reload(); });
    // editingFinished applies a what-if on Enter or on leaving the box, not at each keystroke.
    connect(Tolerance, &QLineEdit::editingFinished, this,
            [this] { setting_edited(Tolerance, "tolerance"); });
    connect(GuardBand, &QLineEdit::editingFinished, this,
            [this] { setting_edited(GuardBand, "guard-band"); });
    connect(SettingsButton, &QPushButton::clicked, this, [this] { open_settings(); });
    // Changing the current row loads that thermometer's records and chart.
    connect(Thermometers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { show_selected(); });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export CSV"), in_last_folder(QStringLiteral("thermometers.csv")),
            QStringLiteral("CSV files (*.csv)"));
        keep_last_folder(path);
        QString error;
        // An empty path means the dialog was cancelled, and nothing is saved.
        if (!path.isEmpty() && !export_csv(path, error)) {
            Problem->setText(error);
            Problem->show();
        }
    });

    connect(CertificateButton, &QPushButton::clicked, this, [this] { save_certificate(); });
    connect(ReportButton, &QPushButton::clicked, this, [this] { save_read_report(); });
    // Kept as a member, so save_certificate and save_read_report get their path only through it.
    askDocumentPath = [this](const QString& title, const QString& suggested) {
        const QString path = QFileDialog::getSaveFileName(this, title, in_last_folder(suggested),
                                                          QStringLiteral("PDF files (*.pdf)"));
        keep_last_folder(path);
        return path;
    };

    watch = new QTimer(this);
    watch->setInterval(WATCH_MS);
    // Compares the counters with those seen at the last reload. An ended read reloads at once.
    // Added records alone reload at most every RELOAD_DURING_READ_MS: records added 3 s after a
    // reload wait until 10 s have passed.
    connect(watch, &QTimer::timeout, this, [this] {
        const bool readEnded = history_reads_kept() != seenReads;
        const bool added = history_commits() != seenCommits;
        if (readEnded || (added && QDateTime::currentMSecsSinceEpoch() - lastReloadMs >=
                                       RELOAD_DURING_READ_MS)) {
            reload();
        }
    });
    watch->start();
    // The first load starts at once, without waiting for the timer.
    reload();
}

HistoryWindow::~HistoryWindow() {
    // The size is kept at destruction for the next window.
    if (const std::unique_ptr<QSettings> settings = window_settings()) {
        settings->setValue(QStringLiteral("size"), size());
    }
}

QSize HistoryWindow::default_size() {
    return {1240, 740};
}

QString HistoryWindow::settings_file() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/window.ini");
}

HistoryFilter HistoryWindow::current_filter() const {
    HistoryFilter f;
    if (SinceCheck->isChecked()) {
        // The date goes to parse_since as ISO text (yyyy-MM-dd).
        f.since = parse_since(SinceDate->date().toString(Qt::ISODate).toStdString());
    }
    std::string problem;
    // The problem is dropped here. A what-if that cannot be made gives no rule, so the kept
    // verdicts are used, and show_what_if reports why.
    f.whatIf = what_if(problem);
    return f;
}

std::optional<Rule> HistoryWindow::what_if(std::string& problem) const {
    const std::string tolerance = Tolerance->text().trimmed().toStdString();
    const std::string guard = GuardBand->text().trimmed().toStdString();
    // Both boxes empty means no what-if.
    if (tolerance.empty() && guard.empty()) {
        return std::nullopt;
    }
    // An empty box falls back to the lab's present setting, so typing only a guard band judges
    // with the lab's tolerance and that band.
    return make_rule(tolerance.empty() ? setting_value(settings, "tolerance") : tolerance,
                     guard.empty() ? setting_value(settings, "guard-band") : guard, false, problem);
}

// The verdicts a what if gives, in place of the kept ones, for the records
// and the chart.
static void judge_shown(KeptRecord& k, const HistoryFilter& f) {
    if (f.whatIf) {
        // The what-if verdict replaces the kept one only in the copy shown. fixedAtCheck set to
        // true keeps the "evaluated when brought up to date" note out of its tooltip.
        k.kept = judgement(k, f);
        k.kept.fixedAtCheck = true;
        k.kept.rule = "what if: " + k.kept.rule + " (not kept)";
    }
}

SettingsDialog* HistoryWindow::open_settings() {
    auto* dialog = new SettingsDialog(settings, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened with open(), which returns at once. The change is handled when the
    // dialog is accepted.
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        QPointer<HistoryWindow> self(this);
        // Shown while the change runs. setting_done's reload replaces it with the outcome.
        show_problem("Changing the lab's settings\u2026");
        history_change_settings(
            file, dialog->changes(), WINDOW_ORIGIN, dialog->Reason->text().trimmed().toStdString(),
            [self](std::string problem) {
                // The writer's reply may come from another thread, so it is moved to the window
                // thread.
                on_window_thread(self, [problem](HistoryWindow& w) { w.setting_done(problem); });
            });
    });
    dialog->open();
    return dialog;
}

void HistoryWindow::show_problem(const std::string& message) {
    Problem->setText(to_qstring(message));
    // An empty message hides the line.
    Problem->setVisible(!message.empty());
}

// A what if typed in: checked here, and the checks shown judged by it
// (read on the worker); nothing is written.
void HistoryWindow::setting_edited(QLineEdit* /*box*/, const std::string& /*key*/) {
    // The note is updated first. The reload then reads with a filter that carries the rule.
    show_what_if();
    reload();
}

void HistoryWindow::show_what_if() {
    std::string problem;
    const std::optional<Rule> rule = what_if(problem);
    // A what-if that cannot be made says so, and the kept verdicts stay.
    if (!problem.empty()) {
        WhatIfNote->setText(to_qstring("What if: " + problem + "; the kept verdicts are shown."));
    } else if (rule) {
        WhatIfNote->setText(to_qstring("What if: every check judged by " + rule_text(*rule) +
                                       ", not by its kept verdict (nothing is written)"));
    }
    // The note is hidden when both boxes are empty.
    WhatIfNote->setVisible(rule.has_value() || !problem.empty());
}

void HistoryWindow::save_certificate() {
    const QModelIndex current = Thermometers->currentIndex();
    // A certificate needs a thermometer. The line says so instead of asking for a path.
    if (!current.isValid()) {
        DocumentOutcome->setText(QStringLiteral("Select a thermometer first."));
        DocumentOutcome->show();
        return;
    }
    const std::string serial =
        current.siblingAtColumn(ThermometerModel::Serial).data().toString().toStdString();
    const QString path = askDocumentPath
                             ? askDocumentPath(QStringLiteral("Save the certificate"),
                                               to_qstring("certificate " + serial + ".pdf"))
                             : QString();
    // A missing askDocumentPath or a cancelled dialog both give an empty path, and nothing is
    // issued.
    if (path.isEmpty()) {
        return;
    }
    CertificateRequest request;
    request.serial = serial;
    const HistoryFilter shown = current_filter();
    // The certificate covers the same "since" as the window shows. sinceText keeps that date as
    // shown.
    request.since = shown.since;
    if (shown.since) {
        request.sinceText = SinceDate->date().toString(Qt::ISODate).toStdString();
    }
    // The unit is read at each call, so the document uses the one shown now.
    request.fahrenheit = fahrenheit();
    request.path = path.toStdString();
    // The save dialog has asked before a file there is replaced.
    request.replace = true;
    history_issue_certificate(file, request, document_done(QStringLiteral("certificate"), path));
}

void HistoryWindow::save_read_report() {
    const QString path = askDocumentPath ? askDocumentPath(QStringLiteral("Save the read report"),
                                                           QStringLiteral("read report.pdf"))
                                         : QString();
    if (path.isEmpty()) {
        return;
    }
    ReadReportRequest request;
    request.read = 0; // the newest
    request.fahrenheit = fahrenheit();
    request.path = path.toStdString();
    request.replace = true;
    // document_done disables both buttons before the request starts.
    history_issue_read_report(file, request, document_done(QStringLiteral("report"), path));
}

std::function<void(IssuedDocument)> HistoryWindow::document_done(const QString& what,
                                                                 const QString& path) {
    // Both buttons stay disabled until the reply, so this window writes one document at a time.
    CertificateButton->setEnabled(false);
    ReportButton->setEnabled(false);
    DocumentOutcome->setText(QStringLiteral("Writing the %1 to %2\u2026").arg(what, path));
    DocumentOutcome->show();
    QPointer<HistoryWindow> self(this);
    // The writer's reply may come from any thread. It is posted to qApp so the widgets are touched
    // only on the window thread.
    return [self, what, path](IssuedDocument issued) {
        QMetaObject::invokeMethod(
            qApp,
            [self, what, path, issued] {
                if (!self) {
                    return;
                }
                self->CertificateButton->setEnabled(true);
                self->ReportButton->setEnabled(true);
                QString told =
                    QStringLiteral("The %1 is not saved: %2.").arg(what, to_qstring(issued.error));
                if (issued.outcome == Issued::Yes) {
                    QString name = what;
                    // Capitalizes the first letter, so "certificate" becomes "Certificate".
                    name[0] = name[0].toUpper();
                    told = QStringLiteral("%1 %2 (%3 checks) saved to %4.")
                               .arg(name, to_qstring(issued.number))
                               .arg(issued.checks)
                               .arg(path);
                }
                self->DocumentOutcome->setText(told);
                // A Broken or Incomplete outcome also raises a message box, besides the line.
                if (issued.outcome == Issued::Broken) {
                    // Nothing is issued from a history that does not verify.
                    show_message_box(MessageKind::Error,
                                     QStringLiteral("The %1 is not issued: %2.")
                                         .arg(what, to_qstring(issued.error)));
                } else if (issued.outcome == Issued::Incomplete) {
                    // A box that names what to set: nothing was numbered.
                    QStringList keys;
                    for (const std::string& key : issued.missing) {
                        keys << to_qstring(key);
                    }
                    show_message_box(MessageKind::Error,
                                     QStringLiteral("The %1 is not issued without the settings "
                                                    "%2: set them (kx2740 config KEY VALUE) "
                                                    "and try again.")
                                         .arg(what, keys.join(QStringLiteral(", "))));
                }
            },
            Qt::QueuedConnection);
    };
}

void HistoryWindow::setting_done(const std::string& problem) {
    reads->reopen = true; // read afresh: the file may be new or brought up to date
    // The note is shown once by summary_loaded, which clears it, unless a problem takes the line.
    note = problem.empty() ? std::string("The lab's settings are changed.")
                           : "The settings are not changed: " + problem + ".";
    reload();
}

// An edit in the register: checked here, written by the history's writer.
void HistoryWindow::register_edited(const ThermometerEntry& entry, const std::string& fault) {
    // The fault comes from set_entry_field, and nothing is written.
    if (!fault.empty()) {
        show_problem("The register is not changed: " + fault + ".");
        return;
    }
    QPointer<HistoryWindow> self(this);
    history_change_thermometer(file, entry, WINDOW_ORIGIN, [self](std::string problem) {
        // The writer's reply may come from another thread, so it is posted to the window thread.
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
    reads->reopen = true; // read afresh: the file may be new or brought up to date
    // A success adds no note. The edited row shows the change once the reload reads it.
    if (!problem.empty()) {
        note = "The register is not changed: " + problem + ".";
    }
    reload();
}

void HistoryWindow::reload() {
    // The counters are noted so the watch timer measures from this reload.
    seenCommits = history_commits();
    seenReads = history_reads_kept();
    lastReloadMs = QDateTime::currentMSecsSinceEpoch();
    // A new summary request number. Older tasks, and their replies, compare against it and drop
    // out.
    const std::uint64_t request = ++reads->summary;
    summaryLoading = true;
    show_loading();
    QPointer<HistoryWindow> self(this);
    // At the first load the first thermometer's first page is read and
    // shown before the summary, which steps over every record.
    const std::uint64_t firstPage = loadedOnce ? 0 : ++reads->records;
    reads_worker().start([r = reads, self, request, firstPage, f = current_filter(),
                          inF = fahrenheit(), today = register_today(),
                          all = AllStations->isChecked()] {
        // `reopen` is read and cleared in one step. A request to reopen set while the task runs
        // stays for the next one.
        if (r->reopen.exchange(false)) {
            r->db.close();
        }
        // Checked on the worker, so a reload queued behind newer ones skips its read.
        if (r->summary != request) {
            return; // a newer one replaces it
        }
        SummaryLoad load;
        // The file is opened on the worker and kept open across tasks. When opening fails, `older`
        // records whether the file needs bringing up to date.
        if (!r->db.is_open() && !r->file.empty() &&
            !open_history_for_reading(r->db, r->file, load.error, HistoryOpen::ReadCurrent)) {
            load.older = r->db.older();
        } else if (HistoryFilter first = f;
                   firstPage != 0 && r->db.is_open() && r->records == firstPage &&
                   history_first_serial(r->db.handle(), first, first.serial, load.error) &&
                   !first.serial.empty()) {
            std::vector<KeptRecord> page;
            std::optional<RecordKey> key;
            if (history_records(r->db.handle(), first, key, RecordModel::PAGE, page, load.error)) {
                for (KeptRecord& k : page) {
                    judge_shown(k, first);
                }
                // A page shorter than PAGE is the last one.
                const bool last = static_cast<long>(page.size()) < RecordModel::PAGE;
                on_window_thread(self, [request, firstPage, first, inF, last,
                                        page = std::move(page),
                                        key = std::move(key)](HistoryWindow& w) mutable {
                    // A thermometer chosen before this reply arrived has raised the records
                    // counter, so this page is stale.
                    if (w.reads->records != firstPage) {
                        return; // a thermometer was chosen meanwhile
                    }
                    // These let summary_loaded keep this page rather than read it again.
                    w.firstPageSerial = first.serial;
                    w.firstPageFor = request;
                    w.recordModel->show_first_page(firstPage, first, inF, std::move(page),
                                                   std::move(key), last);
                });
            }
            // An error on the first page is dropped, so the summary below still runs and reports
            // its own.
            load.error.clear();
        }
        // Any of the three reads failing closes the file, so the next reload opens it again.
        if (r->db.is_open() && !load.older &&
            (!read_settings(r->db.handle(), load.settings, load.error) ||
             !history_summary(r->db.handle(), f, load.rows, load.error) ||
             !register_due(r->db.handle(), today, 0, load.due, load.error))) {
            load.readFailed = true;
            r->db.close();
        }
        load.open = r->db.is_open();
        // The server is asked only when this station's reads succeeded.
        if (load.open && all && !load.readFailed) {
            // Every station's, from the server; this station's stay
            // shown when it cannot answer.
            std::vector<ThermometerSummary> rows;
            std::vector<Station> last;
            // The server connection is opened once and kept. On failure it is closed, so the next
            // reload tries afresh.
            if ((r->server.get() != nullptr ||
                 r->server.open(setting_value(load.settings, SERVER_SETTING), load.serverError)) &&
                server_summary(r->server.get(), f, rows, last, load.serverError)) {
                // The server's rows replace this station's only on success. Otherwise serverError
                // is set and the local rows stay.
                load.rows = std::move(rows);
            } else {
                r->server.close();
            }
        }
        on_window_thread(self, [request, load = std::move(load)](HistoryWindow& w) mutable {
            w.summary_loaded(request, std::move(load));
        });
    });
}

bool HistoryWindow::loading() const {
    // A chart asked for but not yet drawn also counts as loading.
    return summaryLoading || recordModel->loading() || chartShown != reads->chart;
}

void HistoryWindow::show_loading() {
    Loading->setVisible(loading());
}

void HistoryWindow::summary_loaded(std::uint64_t request, SummaryLoad load) {
    // An older request's load is dropped.
    if (request != reads->summary) {
        return; // a newer one comes
    }
    summaryLoading = false;
    historyOpen = load.open;
    // Records and charts come from the server only when it answered this load.
    acrossStations = AllStations->isChecked() && load.serverError.empty();
    std::string problem;
    if (load.readFailed) {
        problem = "The history cannot be read: " + load.error + ".";
    } else if (!load.open && !file.empty()) {
        // No new bring-up-to-date starts while one runs or while updateProblem holds a problem.
        if (load.older && !updating && updateProblem.empty()) {
            // Brought up to date on the writer, never on this thread.
            updating = true;
            QPointer<HistoryWindow> self(this);
            history_bring_up_to_date(file, [self](std::string why) {
                on_window_thread(self, [why](HistoryWindow& w) {
                    w.updating = false;
                    // The next read opens the file afresh, since it may have been rewritten.
                    w.reads->reopen = true;
                    if (!why.empty()) {
                        w.note = "The history cannot be brought up to date: " + why + ".";
                    }
                    w.reload();
                });
            });
        }
        // With the file closed: the update problem, then an update in progress, then no file yet
        // (no error), then the read error.
        problem = load.older && !updateProblem.empty() ? updateProblem
                  : load.older         ? "The history is being brought up to date\u2026"
                  : load.error.empty() ? "No read has been kept yet."
                                       : "The history cannot be read: " + load.error + ".";
    }
    // A failed load keeps the settings of the last successful one.
    if (load.open) {
        settings = std::move(load.settings);
    }
    // Shown only when the lab has a server setting.
    AllStations->setVisible(!setting_value(settings, SERVER_SETTING).empty());
    if (problem.empty() && !load.serverError.empty()) {
        problem = "All stations: " + load.serverError + "; this station's checks are shown.";
    }
    // The note is shown only when there is no problem, and std::exchange clears it so it appears
    // once.
    show_problem(problem.empty() ? std::exchange(note, {}) : problem);
    long overdue = 0;
    for (const ThermometerDue& t : load.due) {
        // Each bool adds 0 or 1.
        overdue += t.listedAsDue && t.standing == Standing::Overdue;
    }
    DueLine->setText(overdue == 1 ? QStringLiteral("1 thermometer is overdue")
                                  : QStringLiteral("%1 thermometers are overdue").arg(overdue));
    DueLine->setVisible(overdue > 0);
    registerModel->reset_rows(std::move(load.due));
    // Only the first successful load picks the tab: the register when something is overdue.
    if (!loadedOnce && load.open) {
        loadedOnce = true;
        Tabs->setCurrentWidget(overdue > 0 ? static_cast<QWidget*>(Register) : Tabs->widget(0));
    }
    // Empty what-if boxes stand for the lab's own.
    for (auto [box, key] :
         {std::pair{Tolerance, "tolerance"}, std::pair{GuardBand, "guard-band"}}) {
        // The placeholder shows the lab's value that an empty box stands for.
        box->setPlaceholderText(to_qstring(setting_value(settings, key)));
    }
    show_what_if();
    QString selected;
    const QModelIndex current = Thermometers->currentIndex();
    if (current.isValid()) {
        selected = current.siblingAtColumn(ThermometerModel::Serial).data().toString();
    }
    // The first page shown before the summary stays when it is the
    // selected thermometer's, whatever the selection passes through.
    keepFirstPage = firstPageFor == request && !firstPageSerial.empty();
    thermometerModel->reset_rows(std::move(load.rows), fahrenheit());
    // The same thermometer stays selected; at first the first one is.
    int row = 0;
    // Searches in the proxy's sorted order. No match leaves row 0, the first thermometer shown.
    for (int r = 0; r < thermometerView->rowCount(); ++r) {
        if (thermometerView->index(r, ThermometerModel::Serial).data().toString() == selected) {
            row = r;
        }
    }
    if (thermometerView->rowCount() > 0) {
        Thermometers->setCurrentIndex(thermometerView->index(row, ThermometerModel::Serial));
    }
    // Called explicitly, since setting the same current index emits no change.
    show_selected();
    // Cleared afterwards, so later selections load their records normally.
    keepFirstPage = false;
    firstPageSerial.clear();
}

void HistoryWindow::show_selected() {
    const QModelIndex current = Thermometers->currentIndex();
    HistoryFilter f = current_filter();
    f.serial =
        current.isValid()
            ? current.siblingAtColumn(ThermometerModel::Serial).data().toString().toStdString()
            : std::string();
    const bool any = historyOpen && !f.serial.empty();
    // The records are read again unless they are the first page already read for this serial.
    if (!keepFirstPage || (!f.serial.empty() && f.serial != firstPageSerial)) {
        keepFirstPage = false;
        const std::uint64_t records = ++reads->records;
        // Request 0 when nothing can be read leaves the table empty and exhausted.
        recordModel->show_records(any ? records : 0, f, fahrenheit());
        // Asks for the first page at once, rather than waiting for the view to ask.
        if (recordModel->canFetchMore({})) {
            recordModel->fetchMore({});
        }
    }
    const std::uint64_t chart = ++reads->chart;
    // With nothing to read, the chart is drawn empty at once and marked shown, so loading() does
    // not wait for it.
    if (!any) {
        chartShown = chart;
        Chart->draw(f.serial, {}, settings, fahrenheit());
        show_loading();
        return;
    }
    QPointer<HistoryWindow> self(this);
    reads_worker().start([r = reads, self, chart, f, inF = fahrenheit(), all = acrossStations] {
        if (r->chart != chart) {
            return; // another thermometer is shown
        }
        std::vector<ChartPoint> points;
        std::string error;
        // Each record is judged as shown, then added if its date is valid. The lambda returns
        // false once another chart has been asked for.
        auto point = [&](KeptRecord&& k) {
            judge_shown(k, f);
            if (const std::optional<ChartPoint> p = chart_point(k, inF)) {
                points.push_back(*p);
            }
            return r->chart == chart;
        };
        // Uses the server only across stations, and only while its connection is open.
        if (all && r->server.get() != nullptr) {
            server_each_record(
                r->server.get(), f,
                [&](const Station&, KeptRecord&& k) { return point(std::move(k)); }, error);
        } else if (r->db.is_open()) {
            history_each_record(r->db.handle(), f, point, error);
        }
        on_window_thread(self,
                         [chart, serial = f.serial, points = std::move(points)](HistoryWindow& w) {
                             // Drawn only if this is still the newest chart asked for.
                             if (chart == w.reads->chart) {
                                 w.chartShown = chart;
                                 w.Chart->draw(serial, points, w.settings, w.fahrenheit());
                                 w.show_loading();
                             }
                         });
    });
    show_loading();
}

void HistoryWindow::ask_page(const HistoryFilter& f, const std::optional<RecordKey>& after,
                             std::uint64_t request) {
    QPointer<HistoryWindow> self(this);
    reads_worker().start([r = reads, self, f, after, request, all = acrossStations] {
        if (r->records != request) {
            return; // another thermometer is shown
        }
        std::vector<KeptRecord> page;
        std::optional<RecordKey> key = after;
        std::string error;
        bool last = true;
        // Across stations, all of one thermometer's records come in a single page, on the first
        // ask only. `last` stays true, so no further page is asked for.
        if (all) {
            // Every station's copies of one thermometer's records, at once.
            if (!after && r->server.get() != nullptr) {
                server_each_record(
                    r->server.get(), f,
                    [&](const Station&, KeptRecord&& k) {
                        page.push_back(std::move(k));
                        // Returns false once another thermometer's records are asked for.
                        return r->records == request;
                    },
                    error);
            }
        } else {
            const bool read = r->db.is_open() && history_records(r->db.handle(), f, key,
                                                                 RecordModel::PAGE, page, error);
            // A failed read also ends the paging.
            last = !read || static_cast<long>(page.size()) < RecordModel::PAGE;
        }
        for (KeptRecord& k : page) {
            judge_shown(k, f);
        }
        on_window_thread(self, [request, page = std::move(page), key = std::move(key),
                                last](HistoryWindow& w) mutable {
            w.recordModel->add_page(request, std::move(page), std::move(key), last);
            w.show_loading();
        });
    });
    show_loading();
}

std::string HistoryWindow::table_csv() const {
    std::string csv = summary_csv_header();
    for (int r = 0; r < thermometerView->rowCount(); ++r) {
        // Each proxy row is mapped to its source, so the CSV has the rows filtered and sorted as
        // shown.
        const QModelIndex source = thermometerView->mapToSource(thermometerView->index(r, 0));
        csv +=
            summary_csv_line(thermometerModel->summaries()[static_cast<std::size_t>(source.row())],
                             thermometerModel->fahrenheit());
    }
    return csv;
}

// Saved as every file of ours is (files::save_file): new and private
// (0600), never through a link, never into a folder others can write to;
// a file of the user's that is there (the dialog asked) is replaced by a
// new one.
bool HistoryWindow::export_csv(const QString& path, QString& error) const {
    // `true` lets an existing file the dialog asked about be replaced.
    const files::SaveOutcome saved = files::save_file(path.toStdString(), table_csv(), true);
    if (saved.saved != files::Saved::Yes) {
        error = QStringLiteral("The table could not be saved: %1.")
                    .arg(QString::fromStdString(saved.why));
        return false;
    }
    return true;
}

HistoryWindow* show_history_window(QWidget* owner, const std::string& file,
                                   std::function<bool()> fahrenheit) {
    // One window at a time: the QPointer becomes null when the window closes, and the next call
    // builds a new one. While a window is open, `file` and `fahrenheit` are not used.
    static QPointer<HistoryWindow> open;
    if (!open) {
        open = new HistoryWindow(file, std::move(fahrenheit), owner);
    }
    open->show();
    open->raise();
    open->activateWindow();
    return open;
}
