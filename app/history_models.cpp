/*
 * Implements the History window's three table models. ThermometerModel and RegisterModel hold all
 * their rows and replace them with a model reset. RecordModel grows page by page: Qt's
 * canFetchMore and fetchMore call the PageAsk callback, and the reply later comes to add_page.
 * add_page takes a page only for the request shown and only while a page is outstanding. Each
 * data() answers BackgroundRole by verdict or due standing, DisplayRole with text in the unit
 * shown, and Qt::UserRole with raw values for a sorting proxy. An edit in RegisterModel never
 * changes its rows: setData hands the edited entry to `edited` and returns false.
 */
#include "app/history_models.h"

#include <QColor>
#include <cmath>
#include <limits>

#include "app/history_text.h"
#include "protocol/record_columns.h"
#include "protocol/record_rows.h"

namespace {

const QColor FAILED_BACKGROUND(255, 214, 214);
const QColor CONDITIONAL_BACKGROUND(255, 240, 190);

// Pass and NotJudged give an empty QVariant, so the view keeps its default background.
QVariant verdict_background(Verdict v) {
    switch (v) {
    case Verdict::Fail:
        return FAILED_BACKGROUND;
    case Verdict::Conditional:
        return CONDITIONAL_BACKGROUND;
    case Verdict::Pass:
    case Verdict::NotJudged:
        break;
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------------------

void ThermometerModel::reset_rows(std::vector<ThermometerSummary> r, bool f) {
    // Rows and unit change inside one reset, so a view never sees the new rows formatted with the
    // old unit.
    beginResetModel();
    rows = std::move(r);
    inF = f;
    endResetModel();
}

int ThermometerModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int ThermometerModel::columnCount(const QModelIndex& parent) const {
    // VerdictColumn is the last enumerator, so adding 1 gives the 11 columns.
    return parent.isValid() ? 0 : VerdictColumn + 1;
}

QVariant ThermometerModel::data(const QModelIndex& index, int role) const {
    // Refuses an index that points past the rows, such as one held from before a reset.
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return {};
    }
    const ThermometerSummary& s = rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::BackgroundRole) {
        return verdict_background(s.lastVerdict);
    }
    if (role == Qt::TextAlignmentRole) {
        // Serial, both dates and the verdict are text and aligned left. The counts and differences
        // are numbers and aligned right.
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
        return to_qstring(s.serial);
    case Checks:
        // The counts are numbers for both display and sorting, so 10 sorts after 9.
        return static_cast<qlonglong>(s.checks);
    case First:
        // check_stamp gives the value the column sorts by. The shown text comes from
        // check_time_text with its 'T' replaced.
        return sort ? QVariant(check_stamp(s.first))
                    : QVariant(shown_time(check_time_text(s.first)));
    case Last:
        return sort ? QVariant(check_stamp(s.last)) : QVariant(shown_time(check_time_text(s.last)));
    case LastDiff:
        // The last difference sorts by its signed value in hundredths.
        return sort ? QVariant(static_cast<int>(s.last.difference))
                    : QVariant(to_qstring(hundredths_text(s.last.difference, inF)));
    case LastLimit:
        return sort ? QVariant(s.lastLimit)
                    : QVariant(to_qstring(hundredths_text(s.lastLimit, inF)));
    case WorstDiff:
        // The worst difference sorts by magnitude: -80 sorts as 80, after +50 in ascending order.
        return sort ? QVariant(std::abs(static_cast<int>(s.worstDifference)))
                    : QVariant(to_qstring(hundredths_text(s.worstDifference, inF)));
    case Passed:
        return static_cast<qlonglong>(s.passed);
    case Conditional:
        return static_cast<qlonglong>(s.conditional);
    case Failed:
        return static_cast<qlonglong>(s.failed);
    case VerdictColumn:
        // The verdict text serves both display and sorting.
        return QString::fromUtf8(verdict_text(s.lastVerdict));
    }
    return {};
}

QVariant ThermometerModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    // The headings name the unit. inF changes only through reset_rows, whose reset makes views ask
    // for the headings again.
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
    // A section outside the 11 columns gets no heading.
    return section >= 0 && section <= VerdictColumn ? names[section] : QVariant();
}

// ---------------------------------------------------------------------------

void RecordModel::show_records(std::uint64_t request, const HistoryFilter& f, bool fahrenheit) {
    // Starts a new request. Clearing rows, `next` and `asked` inside the reset drops everything
    // shown for the one before.
    beginResetModel();
    shown = request;
    filter = f;
    inF = fahrenheit;
    rows.clear();
    next.reset();
    asked = false;
    // Request 0 means there is nothing to read, so canFetchMore stays false and no page is asked
    // for.
    exhausted = request == 0;
    endResetModel();
}

void RecordModel::show_first_page(std::uint64_t request, const HistoryFilter& f, bool fahrenheit,
                                  std::vector<KeptRecord> page, std::optional<RecordKey> key,
                                  bool last) {
    // show_records clears `asked`. Setting it again here lets add_page, which drops pages that
    // were not asked for, take this one.
    show_records(request, f, fahrenheit);
    asked = true;
    add_page(request, std::move(page), std::move(key), last);
}

int RecordModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int RecordModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RecordColumns;
}

bool RecordModel::canFetchMore(const QModelIndex& parent) const {
    // At most one page is outstanding: while `asked` holds, the view triggers no further fetch.
    return !parent.isValid() && !exhausted && !asked;
}

void RecordModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || exhausted || asked) {
        return;
    }
    asked = true;
    // The first ask passes an empty `next`, so it reads from the first record. The reply comes
    // later to add_page with the same `shown`.
    ask(filter, next, shown);
}

void RecordModel::add_page(std::uint64_t request, std::vector<KeptRecord> page,
                           std::optional<RecordKey> key, bool last) {
    // A page for an older request, or one nobody asked for, is dropped. For example, after
    // show_records(7), a late page for 6 changes nothing.
    if (request != shown || !asked) {
        return;
    }
    asked = false;
    // `key` is the last record of this page, used as `after` in the next ask.
    exhausted = last;
    next = std::move(key);
    // An empty page still ends the outstanding ask and can mark the records exhausted.
    if (page.empty()) {
        return;
    }
    const int first = static_cast<int>(rows.size());
    // The insert range is inclusive: 256 rows added after 256 existing ones are rows 256 to 511.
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
        // The verdict's tooltip names the rule that judged it. A verdict not fixed at the check
        // also says when it was evaluated.
        return to_qstring(r.kept.rule + (r.kept.fixedAtCheck ? ""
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
        return to_qstring(iso_date_text(unpack_date(f.date)));
    case Time:
        return to_qstring(time_24h_text(f.hour, f.minute));
    case Irt:
        return to_qstring(format_irt_version(f.irtVersion));
    case Target:
        return to_qstring(plain_temperature(f.targetTemp, inF));
    case BlackBody:
        return to_qstring(plain_temperature(f.blackBodyTemp, inF));
    case Difference:
        // What decided: to the hundredth.
        return to_qstring(hundredths_text(f.difference, inF));
    case Limit:
        return to_qstring(hundredths_text(r.kept.limit, inF));
    case RecordVerdict:
        return QString::fromUtf8(verdict_text(r.kept.verdict));
    case Index:
        // The stored index counts from 0 and is shown counting from 1.
        return static_cast<qlonglong>(r.index) + 1;
    case FirstRead:
        return to_qstring(r.firstRead);
    }
    return {};
}

QVariant RecordModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    // The kept record fields share their headings, in the unit shown, with other uses of
    // field_heading.
    const auto heading = [this](RecordField field) {
        return to_qstring(field_heading(field, inF));
    };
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
    // A section outside RecordColumns gets no heading.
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
    // Due marking and colors apply only to entries whose status equals STATUS_IN_SERVICE.
    const bool inService = t.entry.status == STATUS_IN_SERVICE;
    if (role == Qt::BackgroundRole) {
        // Marked only where it matters: a thermometer in service.
        return !inService                         ? QVariant()
               : t.standing == Standing::Overdue  ? QVariant(FAILED_BACKGROUND)
               : t.standing == Standing::DueToday ? QVariant(CONDITIONAL_BACKGROUND)
                                                  : QVariant();
    }
    if (role == Qt::ForegroundRole) {
        // Entries that are not in service are grayed out.
        return inService ? QVariant() : QVariant(QColor(Qt::darkGray));
    }
    if (role == Qt::TextAlignmentRole) {
        // Only the interval, a number, is aligned right.
        return QVariant::fromValue(
            Qt::AlignVCenter | (index.column() == RegInterval ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role == Qt::UserRole) {
        // The interval sorts as a number, so 90 comes after 7 rather than before it as text would.
        if (index.column() == RegInterval) {
            return static_cast<qlonglong>(t.entry.intervalDays);
        }
        if (index.column() == RegNextDue) {
            // "now" sorts first.
            return static_cast<qlonglong>(t.nextDue ? t.nextDue->time_since_epoch().count()
                                                    : std::numeric_limits<int>::min());
        }
    }
    // UserRole for the other columns falls through to the display text, so they sort by text.
    // EditRole gives an editor the present text.
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::UserRole) {
        return {};
    }
    switch (index.column()) {
    case RegSerial:
        return to_qstring(t.entry.serial);
    case RegModel:
    case RegLocation:
    case RegOwner:
    case RegInterval:
    case RegStatus:
    case RegNote:
        // RegModel to RegNote are consecutive columns in the order of REGISTER_FIELDS, so column
        // minus RegModel indexes it from 0.
        return to_qstring(entry_field(
            t.entry, REGISTER_FIELDS[static_cast<std::size_t>(index.column() - RegModel)]));
    case RegLastCheck:
        return shown_time(t.lastCheck);
    case RegLastVerdict:
        return to_qstring(t.lastVerdict);
    case RegNextDue:
        // An entry with no next due date shows "now".
        return t.nextDue ? to_qstring(day_text(*t.nextDue)) : QStringLiteral("now");
    case RegDue:
        // The due standing is shown only for thermometers in service.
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
    // Only the fields kept in the register entry can be edited. Last check, verdict and due dates
    // are derived.
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() >= RegModel && index.column() <= RegNote) {
        f |= Qt::ItemIsEditable;
    }
    return f;
}

bool RegisterModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Refuses anything but an edit of one of those fields in a row that exists.
    if (role != Qt::EditRole || !index.isValid() || index.column() < RegModel ||
        index.column() > RegNote || index.row() >= static_cast<int>(rows.size())) {
        return false;
    }
    // The entry is copied, so the row keeps its old value. Only the copy carries the edit.
    ThermometerEntry entry = rows[static_cast<std::size_t>(index.row())].entry;
    const char* field = REGISTER_FIELDS[static_cast<std::size_t>(index.column() - RegModel)];
    const std::string typed = value.toString().trimmed().toStdString();
    // Trimmed text equal to the present value sends nothing to `edited`.
    if (typed == entry_field(entry, field)) {
        return false;
    }
    // set_entry_field returns a fault text, which is empty when the value is accepted. The entry
    // goes to `edited` either way, and the callback decides by the fault.
    const std::string fault = set_entry_field(entry, field, typed);
    if (edited) {
        edited(entry, fault);
    }
    return false; // shown when the history has it
}
