/*
 * Keeps a register of thermometers in SQLite as versions that are only ever added, works out what
 * is due from each one's last check, and reads and writes the register as CSV or JSON. A write
 * compares the new entry with the serial's latest version, appends an audit event through
 * append_event, then inserts a version row that names that event. verify_register rebuilds each
 * event's details from the versions it joins and reports any mismatch, plus the first version no
 * register event names. The due rules (thermometer_due, standing_of) feed register_due and the
 * list and CSV output, while parse_register_csv applies a CSV to a copy of the current entries
 * without touching the database.
 */
#include "history/history_register.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sqlite3.h>

#include "history/history_query.h"
#include "protocol/shown_text.h"

#ifndef KX2740_PROGRAM_VERSION
#error "the build gives the program's version"
#endif

// This order sets the order of keys in "added" details, of the comparisons and change events in
// write_register_entry, and of the CSV and JSON columns, so reordering it changes the event text
// that verify_register expects.
const std::vector<const char*> REGISTER_FIELDS = {"model",    "location", "owner",
                                                  "interval", "status",   "note"};

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// On failure the returned Statement holds the null handle, which tests false, and error holds
// SQLite's message; sqlite3_finalize on a null handle does nothing.
Statement prepare(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return {st, sqlite3_finalize};
}

// Not "bind": with <functional> seen, a std::string argument would find
// std::bind instead.
void bind_text(sqlite3_stmt* st, int at, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may be a temporary that dies before
    // the step.
    sqlite3_bind_text(st, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

const char* const ADDED = "thermometer added";
const char* const CHANGED = "thermometer changed";

// What an event of a version says; verify_register() makes it again from
// the versions to compare.
EventDetails added_details(const ThermometerEntry& e, const std::string& origin) {
    // verify_register compares the JSON of these details as text, so the key order here (serial,
    // the six fields, origin) must stay as it is.
    EventDetails d;
    d.add("serial", e.serial);
    for (const char* field : REGISTER_FIELDS) {
        d.add(field, entry_field(e, field));
    }
    return d.add("origin", origin);
}

EventDetails changed_details(const std::string& serial, const std::string& field,
                             const std::string& old, const std::string& now,
                             const std::string& origin) {
    // verify_register rebuilds this with the same key order from the version and the version
    // before it, and the stored details must match it as text.
    return EventDetails()
        .add("serial", serial)
        .add("field", field)
        .add("old", old)
        .add("new", now)
        .add("origin", origin);
}

const char* const VERSION_COLUMNS = "serial, version, model, location, owner, interval_days,"
                                    " status, note, origin, event";

// The column positions match the SELECT lists of current_entry and read_register. Column 1, the
// version, is skipped because a ThermometerEntry does not carry it.
ThermometerEntry entry_of(sqlite3_stmt* st) {
    ThermometerEntry e;
    e.serial = column_text(st, 0);
    e.model = column_text(st, 2);
    e.location = column_text(st, 3);
    e.owner = column_text(st, 4);
    e.intervalDays = static_cast<long>(sqlite3_column_int64(st, 5));
    e.status = column_text(st, 6);
    e.note = column_text(st, 7);
    return e;
}

bool add_version(sqlite3* db, ChainHead& head, const ThermometerEntry& e, std::int64_t version,
                 const std::string& kind, const EventDetails& details, const std::string& origin,
                 std::string& error) {
    // The event goes first so that head.lastEvent, bound below as the row's event column, is read
    // after append_event has run. verify_register joins versions to events through that column.
    if (!append_event(db, head, KX2740_PROGRAM_VERSION, kind, details, error)) {
        return false;
    }
    Statement st = prepare(db,
                           "INSERT INTO thermometers(serial, version, model, location, owner,"
                           " interval_days, status, note, origin, event)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                           error);
    if (!st) {
        return false;
    }
    bind_text(st.get(), 1, e.serial);
    sqlite3_bind_int64(st.get(), 2, version);
    bind_text(st.get(), 3, e.model);
    bind_text(st.get(), 4, e.location);
    bind_text(st.get(), 5, e.owner);
    sqlite3_bind_int64(st.get(), 6, e.intervalDays);
    bind_text(st.get(), 7, e.status);
    bind_text(st.get(), 8, e.note);
    bind_text(st.get(), 9, origin);
    // If the step fails after the event was appended, that event has no version, and
    // verify_register reports it as missing unless the caller's transaction is rolled back.
    sqlite3_bind_int64(st.get(), 10, head.lastEvent);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// The latest version of `serial`: its number (0: not in the register).
std::int64_t current_entry(sqlite3* db, const std::string& serial, ThermometerEntry& e,
                           std::string& error) {
    // This returns -1 with error set on failure, 0 when the serial has no row, or else the highest
    // version number, which also fills `e`.
    Statement st = prepare(db,
                           "SELECT serial, version, model, location, owner, interval_days,"
                           " status, note FROM thermometers WHERE serial = ?1"
                           " ORDER BY version DESC LIMIT 1",
                           error);
    if (!st) {
        return -1;
    }
    bind_text(st.get(), 1, serial);
    const int code = sqlite3_step(st.get());
    if (code == SQLITE_ROW) {
        e = entry_of(st.get());
        return sqlite3_column_int64(st.get(), 1);
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return -1;
    }
    return 0;
}

} // namespace

// A name outside REGISTER_FIELDS gives an empty string. The interval is given as decimal text, so
// it compares as text with the other fields.
std::string entry_field(const ThermometerEntry& e, const std::string& field) {
    if (field == "model") {
        return e.model;
    }
    if (field == "location") {
        return e.location;
    }
    if (field == "owner") {
        return e.owner;
    }
    if (field == "interval") {
        return std::to_string(e.intervalDays);
    }
    if (field == "status") {
        return e.status;
    }
    return field == "note" ? e.note : std::string();
}

std::string set_entry_field(ThermometerEntry& e, const std::string& field,
                            const std::string& value) {
    // from_chars must use the whole string. "30" sets 30 days, "30d" stops at 'd' and is refused,
    // "0" is below 1 and "3651" is above MAX_INTERVAL_DAYS. On any fault `e` is left unchanged.
    if (field == "interval") {
        long days = 0;
        const auto res = std::from_chars(value.data(), value.data() + value.size(), days);
        if (res.ec != std::errc() || res.ptr != value.data() + value.size() || days < 1 ||
            days > MAX_INTERVAL_DAYS) {
            return "interval: the days between checks are a whole number from 1 to " +
                   std::to_string(MAX_INTERVAL_DAYS) + ", not '" + shown_text(value) + "'";
        }
        e.intervalDays = days;
        return {};
    }
    if (field == "status") {
        if (value != STATUS_IN_SERVICE && value != STATUS_OUT_OF_SERVICE &&
            value != STATUS_RETIRED) {
            return "status: '" + shown_text(value) +
                   "' is none of 'in service', 'out of service', 'retired'";
        }
        e.status = value;
        return {};
    }
    // Only the four free-text fields map to a string member, and any other name falls through to
    // the "no field" fault.
    std::string* text = field == "model"      ? &e.model
                        : field == "location" ? &e.location
                        : field == "owner"    ? &e.owner
                        : field == "note"     ? &e.note
                                              : nullptr;
    if (text == nullptr) {
        return "there is no field '" + shown_text(field) + "' in the register";
    }
    // text_fault is checked first, so a value that is both bad and too long reports the text_fault
    // message. The size limit counts bytes of the string.
    if (const std::string fault = text_fault(value); !fault.empty()) {
        return field + ": '" + shown_text(value) + "' " + fault +
               " (a line of at most 500 characters of UTF-8 without control characters)";
    }
    if (value.size() > 500) {
        return field + ": a line of at most 500 characters without control characters";
    }
    *text = value;
    return {};
}

std::optional<std::string> normalized_serial(const std::string& text) {
    std::string out = text;
    // Upper-casing comes before the check, so lower-case hex is accepted. "12ab" becomes "12AB",
    // is 4 long, and gives nullopt.
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (out.size() != 16 || out.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    return out;
}

bool read_register(sqlite3* db, std::vector<ThermometerEntry>& out, std::string& error) {
    out.clear();
    // The correlated subquery keeps only the row whose version is the highest for its serial,
    // which gives one current entry per serial.
    Statement st = prepare(db,
                           "SELECT t.serial, t.version, t.model, t.location, t.owner,"
                           " t.interval_days, t.status, t.note FROM thermometers t"
                           " WHERE t.version = (SELECT max(version) FROM thermometers"
                           " WHERE serial = t.serial) ORDER BY t.serial",
                           error);
    if (!st) {
        return false;
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        out.push_back(entry_of(st.get()));
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool write_register_entry(sqlite3* db, ChainHead& head, const ThermometerEntry& entry,
                          const std::string& origin, int& changes, std::string& error) {
    // `changes` is set to 0 before anything can fail, so a caller reads 0 after a failure that
    // happened before any write.
    changes = 0;
    ThermometerEntry current;
    const std::int64_t version = current_entry(db, entry.serial, current, error);
    if (version < 0) {
        return false;
    }
    // A serial with no versions gets version 1 as a single "added" event with all fields, whatever
    // values the entry holds.
    if (version == 0) {
        changes = 1;
        return add_version(db, head, entry, 1, ADDED, added_details(entry, origin), origin, error);
    }
    std::int64_t next = version;
    // Each differing field becomes its own version, which holds the whole entry after that one
    // change. For example, at version 3 with a changed location and status, version 4 changes only
    // the location and version 5 then changes the status, and changes is 2. verify_register relies
    // on consecutive versions differing in exactly one field. An entry with no difference writes
    // nothing and leaves changes at 0.
    for (const char* field : REGISTER_FIELDS) {
        const std::string old = entry_field(current, field);
        const std::string now = entry_field(entry, field);
        if (old == now) {
            continue;
        }
        // `now` came from entry_field of `entry`, so this puts back the same value for `current`.
        // The version written next then matches `entry` in every field checked so far.
        set_entry_field(current, field, now);
        if (!add_version(db, head, current, ++next, CHANGED,
                         changed_details(entry.serial, field, old, now, origin), origin, error)) {
            return false;
        }
        changes += 1;
    }
    return true;
}

bool register_serial_seen(sqlite3* db, ChainHead& head, const std::string& serial,
                          const std::string& origin, std::string& error) {
    ThermometerEntry current;
    const std::int64_t version = current_entry(db, serial, current, error);
    // -1 (lookup failed, error set) gives false, and a positive version means the serial is
    // already known, which gives true with nothing written.
    if (version != 0) {
        return version > 0;
    }
    Settings settings;
    if (!read_settings(db, settings, error)) {
        return false;
    }
    ThermometerEntry e;
    e.serial = serial;
    // A setting that is missing or not a valid interval leaves the default of 365 days. The status
    // stays at the struct's default, "in service".
    if (!set_entry_field(e, "interval", setting_value(settings, "due.interval")).empty()) {
        e.intervalDays = 365;
    }
    int changes = 0;
    return write_register_entry(db, head, e, origin, changes, error);
}

bool verify_register(sqlite3* db, ChainCheck& check, std::string& error) {
    auto broken = [&](const std::string& where, const std::string& why) {
        check.found(where, why);
    };
    // Each event of the register against the version it made.
    Statement st = prepare(db,
                           "SELECT e.id, e.kind, e.details, t.serial, t.version, t.model,"
                           " t.location, t.owner, t.interval_days, t.status, t.note, t.origin,"
                           " p.model, p.location, p.owner, p.interval_days, p.status, p.note"
                           " FROM events e LEFT JOIN thermometers t ON t.event = e.id"
                           " LEFT JOIN thermometers p ON p.serial = t.serial"
                           " AND p.version = t.version - 1"
                           " WHERE e.kind IN ('thermometer added', 'thermometer changed')"
                           " ORDER BY e.id",
                           error);
    if (!st) {
        return false;
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = st.get();
        const std::string event = "event " + std::to_string(sqlite3_column_int64(s, 0));
        // A NULL t.serial means no version row names this event.
        if (sqlite3_column_type(s, 3) == SQLITE_NULL) {
            broken(event, "the register entry it tells of is missing (it was removed)");
            continue;
        }
        ThermometerEntry now;
        now.serial = column_text(s, 3);
        now.model = column_text(s, 5);
        now.location = column_text(s, 6);
        now.owner = column_text(s, 7);
        now.intervalDays = static_cast<long>(sqlite3_column_int64(s, 8));
        now.status = column_text(s, 9);
        now.note = column_text(s, 10);
        const std::string origin = column_text(s, 11);
        const std::string where =
            "thermometer " + now.serial + " version " + std::to_string(sqlite3_column_int64(s, 4));
        std::string expected;
        // When there is no previous version, only an "added" event has expected details. Any other
        // kind keeps expected empty, which then differs from whatever text the event stores.
        if (sqlite3_column_type(s, 12) == SQLITE_NULL) {
            expected = column_text(s, 1) == ADDED ? added_details(now, origin).json() : "";
        } else if (column_text(s, 1) == CHANGED) {
            ThermometerEntry before = now;
            before.model = column_text(s, 12);
            before.location = column_text(s, 13);
            before.owner = column_text(s, 14);
            before.intervalDays = static_cast<long>(sqlite3_column_int64(s, 15));
            before.status = column_text(s, 16);
            before.note = column_text(s, 17);
            int differ = 0;
            for (const char* field : REGISTER_FIELDS) {
                if (entry_field(before, field) != entry_field(now, field)) {
                    differ += 1;
                    expected = changed_details(now.serial, field, entry_field(before, field),
                                               entry_field(now, field), origin)
                                   .json();
                }
            }
            // A change event must match a step where exactly one field differs. With zero or
            // several differing fields, expected is cleared so the check reports it. An "added"
            // event whose version has a predecessor also keeps expected empty.
            expected = differ == 1 ? expected : "";
        }
        if (expected != column_text(s, 2)) {
            broken(where, "it does not match " + event +
                              " that tells of it (the register was changed outside the program)");
        }
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    // A version that no event of the register tells of.
    Statement orphans = prepare(db,
                                "SELECT serial, version FROM thermometers WHERE event NOT IN"
                                " (SELECT id FROM events WHERE kind IN ('thermometer added',"
                                " 'thermometer changed')) ORDER BY serial, version LIMIT 1",
                                error);
    if (!orphans) {
        return false;
    }
    code = sqlite3_step(orphans.get());
    if (code == SQLITE_ROW) {
        broken("thermometer " + column_text(orphans.get(), 0) + " version " +
                   std::to_string(sqlite3_column_int64(orphans.get(), 1)),
               "no event tells of it (it was added outside the program)");
    } else if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

std::optional<std::chrono::sys_days> parse_day(const std::string& text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    const char* p = text.data();
    // The string must be exactly 10 bytes, with dashes at positions 4 and 7 and each part read by
    // from_chars to its end. ymd.ok() below then turns away days that do not exist, such as a
    // thirtieth of February.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::from_chars(p, p + 4, year).ptr != p + 4 ||
        std::from_chars(p + 5, p + 7, month).ptr != p + 7 ||
        std::from_chars(p + 8, p + 10, day).ptr != p + 10) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                          std::chrono::day(day)};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(ymd);
}

std::string day_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    // The formatted day takes 10 characters plus the terminator, which fits in 16 bytes for
    // four-digit years.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

std::string today_override_problem() {
    const char* given = std::getenv("KX2740_TODAY");
    // An unset or empty variable is not a fault. A set value that parse_day refuses is reported
    // here, while register_today ignores it silently.
    if (given == nullptr || given[0] == '\0' || parse_day(given)) {
        return {};
    }
    return "KX2740_TODAY takes a day as YYYY-MM-DD, not '" + shown_text(given) + "'";
}

std::chrono::sys_days register_today() {
    // A valid KX2740_TODAY overrides the clock. Otherwise the local calendar day comes from
    // localtime_r, so the day follows the machine's time zone.
    if (const char* given = std::getenv("KX2740_TODAY")) {
        if (const auto day = parse_day(given)) {
            return *day;
        }
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return std::chrono::sys_days(
        std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                    std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                    std::chrono::day(static_cast<unsigned>(local.tm_mday))});
}

const char* standing_text(Standing s) {
    switch (s) {
    // Fine maps to an empty string, which register_json_line writes as null and the CSV writes as
    // an empty cell.
    case Standing::DueSoon:
        return "due soon";
    case Standing::DueToday:
        return "due today";
    case Standing::Overdue:
        return "overdue";
    case Standing::Fine:
        break;
    }
    return "";
}

namespace {

Standing standing_of(std::optional<std::chrono::sys_days> due, std::chrono::sys_days today,
                     long within) {
    // A missing due day counts as overdue. With within 14, a due day of today+14 is due soon,
    // today+15 is fine, and yesterday is overdue.
    if (!due || *due < today) {
        return Standing::Overdue;
    }
    if (*due == today) {
        return Standing::DueToday;
    }
    return *due <= today + std::chrono::days(within) ? Standing::DueSoon : Standing::Fine;
}

} // namespace

ThermometerDue thermometer_due(ThermometerEntry entry, const std::optional<LastCheck>& last,
                               std::chrono::sys_days today, long within) {
    ThermometerDue t;
    if (last) {
        // The record's year counts from 2000. A next due day is set only when the stored verdict
        // is the pass text and the unpacked day is a real calendar day, and any other check leaves
        // nextDue empty, which means overdue.
        t.lastCheck = check_time_text(last->fields);
        t.lastVerdict = last->verdict;
        const RecordDate d = unpack_date(last->fields.date);
        const std::chrono::year_month_day ymd{std::chrono::year(2000 + d.year),
                                              std::chrono::month(d.month), std::chrono::day(d.day)};
        if (t.lastVerdict == verdict_text(Verdict::Pass) && ymd.ok()) {
            t.nextDue = std::chrono::sys_days(ymd) + std::chrono::days(entry.intervalDays);
        }
    }
    t.standing = standing_of(t.nextDue, today, within);
    // Only "in service" entries are listed as due, so out-of-service and retired ones keep their
    // standing but are not listed.
    t.listedAsDue = entry.status == STATUS_IN_SERVICE && t.standing != Standing::Fine;
    t.entry = std::move(entry);
    return t;
}

bool register_due(sqlite3* db, std::chrono::sys_days today, long within,
                  std::vector<ThermometerDue>& out, std::string& error) {
    out.clear();
    std::vector<ThermometerEntry> entries;
    if (!read_register(db, entries, error)) {
        return false;
    }
    // The statement is prepared once and rebound for each serial. Among rows with the same stamp,
    // the larger id counts as the latest.
    Statement last = prepare(db,
                             "SELECT date, hour, minute, verdict FROM records WHERE serial = ?1"
                             " ORDER BY stamp DESC, id DESC LIMIT 1",
                             error);
    if (!last) {
        return false;
    }
    for (ThermometerEntry& e : entries) {
        std::optional<LastCheck> check;
        bind_text(last.get(), 1, e.serial);
        const int code = sqlite3_step(last.get());
        if (code == SQLITE_ROW) {
            LastCheck c;
            c.fields.date = static_cast<std::uint16_t>(sqlite3_column_int(last.get(), 0));
            c.fields.hour = static_cast<std::uint8_t>(sqlite3_column_int(last.get(), 1));
            c.fields.minute = static_cast<std::uint8_t>(sqlite3_column_int(last.get(), 2));
            c.verdict = column_text(last.get(), 3);
            check = std::move(c);
        } else if (code != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
        // The reset is needed before the next bind and step. Without it, the next step would go on
        // with the previous serial's run.
        sqlite3_reset(last.get());
        out.push_back(thermometer_due(std::move(e), check, today, within));
    }
    return true;
}

std::optional<ReferenceDue> reference_due(const Settings& settings, std::chrono::sys_days today,
                                          long within) {
    // A missing or malformed reference.due setting gives nullopt, so no reference standing is
    // reported at all.
    const std::optional<std::chrono::sys_days> due =
        parse_day(setting_value(settings, "reference.due"));
    if (!due) {
        return std::nullopt;
    }
    ReferenceDue r;
    r.calibrated = setting_value(settings, "reference.calibrated");
    r.due = *due;
    r.standing = standing_of(due, today, within);
    return r;
}

std::string reference_expired_text(const Settings& settings, std::chrono::sys_days today) {
    // A window of 0 is enough because only an overdue standing matters here, which means a due day
    // before today.
    const std::optional<ReferenceDue> r = reference_due(settings, today, 0);
    if (!r || r->standing != Standing::Overdue) {
        return {};
    }
    return "The meter's own calibration expired on " + day_text(r->due) +
           " (reference.due): its checks are not traceable until it is calibrated again.";
}

namespace {

// These come after serial and the six register fields, giving 11 columns in total. register_cells
// must push its values in the same order.
const char* const COMPUTED[] = {"last_check", "last_verdict", "next_due", "due"};

std::string next_due_text(const ThermometerDue& t) {
    // An empty nextDue is written as "now", including in JSON, where it stays a string rather than
    // null.
    return t.nextDue ? day_text(*t.nextDue) : std::string("now");
}

} // namespace

std::vector<std::string> register_headings() {
    std::vector<std::string> cells = {"serial"};
    cells.insert(cells.end(), std::begin(REGISTER_FIELDS), std::end(REGISTER_FIELDS));
    cells.insert(cells.end(), std::begin(COMPUTED), std::end(COMPUTED));
    return cells;
}

std::vector<std::string> register_cells(const ThermometerDue& t) {
    std::vector<std::string> cells = {t.entry.serial};
    for (const char* field : REGISTER_FIELDS) {
        cells.push_back(entry_field(t.entry, field));
    }
    cells.push_back(t.lastCheck);
    cells.push_back(t.lastVerdict);
    cells.push_back(next_due_text(t));
    cells.push_back(standing_text(t.standing));
    return cells;
}

std::string register_csv_header() {
    return csv_row(register_headings());
}

std::string register_csv_line(const ThermometerDue& t) {
    return csv_row(register_cells(t));
}

std::string register_json_line(const ThermometerDue& t) {
    std::string text = "{\"serial\":" + json_string(t.entry.serial);
    for (const char* field : REGISTER_FIELDS) {
        // Only the interval is written as a bare JSON number. The other fields, including empty
        // ones, are written as strings.
        text += std::string(",\"") + field + "\":" +
                (std::string(field) == "interval" ? std::to_string(t.entry.intervalDays)
                                                  : json_string(entry_field(t.entry, field)));
    }
    // An empty last check, verdict or Fine standing becomes JSON null.
    auto or_null = [](const std::string& s) { return s.empty() ? "null" : json_string(s); };
    return text + ",\"last_check\":" + or_null(t.lastCheck) +
           ",\"last_verdict\":" + or_null(t.lastVerdict) +
           ",\"next_due\":" + json_string(next_due_text(t)) +
           ",\"due\":" + or_null(standing_text(t.standing)) + "}\n";
}

RegisterImport parse_register_csv(const std::string& text,
                                  const std::vector<ThermometerEntry>& current,
                                  long defaultInterval) {
    RegisterImport out;
    std::vector<std::string> lines;
    // The input is split on '\n' with a trailing '\r' removed. A final newline adds no empty line,
    // because the loop stops once `from` reaches the end.
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(from, end - from);
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        from = end + 1;
    }
    const auto heading = lines.empty() ? std::nullopt : csv_cells(lines[0]);
    // Where each field is in a line; -1: not in the file (left as it is).
    std::vector<int> at(REGISTER_FIELDS.size(), -1);
    int serialAt = -1;
    if (heading) {
        for (std::size_t i = 0; i < heading->size(); ++i) {
            const std::string& name = (*heading)[i];
            if (name == "serial") {
                serialAt = static_cast<int>(i);
            }
            // When a heading repeats a name, the last column with that name is used, and this
            // holds for serial as well. Columns that are not register fields, such as the computed
            // ones, are ignored.
            for (std::size_t f = 0; f < REGISTER_FIELDS.size(); ++f) {
                if (name == REGISTER_FIELDS[f]) {
                    at[f] = static_cast<int>(i);
                }
            }
        }
    }
    // In this case entries stays empty rather than a copy of `current`, so callers must check
    // faults before using entries.
    if (serialAt < 0) {
        out.faults.push_back("line 1: the heading has no column 'serial' (the columns are those "
                             "of kx2740 thermometers -f csv)");
        return out;
    }
    out.entries = current;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string where = "line " + std::to_string(n + 1) + ": ";
        if (lines[n].empty()) {
            continue;
        }
        const auto cells = csv_cells(lines[n]);
        if (!cells) {
            out.faults.push_back(where + "a quote is not closed");
            continue;
        }
        if (cells->size() != heading->size()) {
            out.faults.push_back(where + std::to_string(cells->size()) +
                                 " cells, the heading has " + std::to_string(heading->size()));
            continue;
        }
        const std::optional<std::string> serial =
            normalized_serial((*cells)[static_cast<std::size_t>(serialAt)]);
        if (!serial) {
            out.faults.push_back(where + "serial: 16 hexadecimal digits, not '" +
                                 shown_text((*cells)[static_cast<std::size_t>(serialAt)]) + "'");
            continue;
        }
        ThermometerEntry* e = nullptr;
        // Searching the working list means a second line for the same serial builds on the first
        // line's result, and that includes a serial the file itself added.
        for (ThermometerEntry& c : out.entries) {
            e = c.serial == *serial ? &c : e;
        }
        ThermometerEntry fresh;
        fresh.serial = *serial;
        // A new serial gets defaultInterval and the struct defaults for the fields the file leaves
        // out. A known serial keeps its current values for those fields.
        fresh.intervalDays = defaultInterval;
        ThermometerEntry changed = e ? *e : fresh;
        std::string fault;
        // Fields are set in REGISTER_FIELDS order and stop at the first fault. A bad line reports
        // one fault and changes nothing, because it worked on a copy.
        for (std::size_t f = 0; f < REGISTER_FIELDS.size() && fault.empty(); ++f) {
            if (at[f] >= 0) {
                fault = set_entry_field(changed, REGISTER_FIELDS[f],
                                        (*cells)[static_cast<std::size_t>(at[f])]);
            }
        }
        if (!fault.empty()) {
            out.faults.push_back(where + fault);
        } else if (e) {
            *e = changed;
        } else {
            out.entries.push_back(changed);
        }
    }
    return out;
}
