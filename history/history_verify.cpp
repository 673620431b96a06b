/*
 * Checks a history file end to end. It runs SQLite's own integrity check, then the hash chain and
 * the register, then compares every table kept outside the chain with what the chained events say
 * it should hold, and last compares the schema's triggers with a freshly made schema. Event
 * details are loaded once into Fact rows whose fields are indexed by the Key enum. Each check_*
 * step compares one table with them and adds findings, or notes of what could not be checked, to
 * the HistoryCheck. verify_history runs the steps in a fixed order inside one read transaction and
 * stops at the first step that cannot run.
 */
#include "history/history_verify.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <tuple>

#include "history/history_db.h"
#include "history/history_limits.h"
#include "history/history_register.h"
#include "history/history_settings.h"

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// On failure the returned Statement holds null and `error` is set, so callers test it before use.
// The deleter finalizes the statement when the Statement goes out of scope.
Statement prepare(sqlite3* db, const std::string& sql, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    }
    return {st, sqlite3_finalize};
}

// Steps every row through `row`; false with `error` on a failure.
template <typename Row>
bool each_row(sqlite3* db, const std::string& sql, std::string& error, Row row) {
    // The callback handles each row before the next step. Any end code other than SQLITE_DONE
    // returns false with SQLite's message, even after rows were handled.
    Statement st = prepare(db, sql, error);
    if (!st) {
        return false;
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        row(st.get());
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Gives nullopt for a NULL column, which is how a key the details lack arrives, and the column's
// text otherwise.
std::optional<std::string> optional_text(sqlite3_stmt* st, int column) {
    if (sqlite3_column_type(st, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_text(st, column);
}

// Quotes a value for a finding, or gives "none" when the event lacks it, so a missing value is not
// shown as ''.
std::string quoted(const std::optional<std::string>& text) {
    return text ? "'" + *text + "'" : std::string("none");
}

// The facts of an event that the tables outside the chain are rebuilt
// from; a key its details do not hold is nullopt.
const char* const EVENT_KEYS[] = {"read",         "started",      "unit",       "source",
                                  "usb_serial",   "new",          "already_kept",
                                  "file",         "key",          "old",
                                  "program_version", "links_sha256", "number",  "sequence",
                                  "serial",       "record",       "meter_target",
                                  "meter_blackbody", "meter_difference"};
// Each enumerator indexes EVENT_KEYS and Fact::at in the same order, and query column 4 plus the
// enumerator. The static_assert checks only the count, so a key added or moved must go to the same
// place in both lists.
enum Key {
    K_READ,
    K_STARTED,
    K_UNIT,
    K_SOURCE,
    K_USB_SERIAL,
    K_NEW,
    K_ALREADY,
    K_FILE,
    K_KEY,
    K_OLD,
    K_PROGRAM,
    K_LINKS,
    K_NUMBER,
    K_SEQUENCE,
    K_SERIAL,
    K_RECORD,
    K_METER_TARGET,
    K_METER_BLACKBODY,
    K_METER_DIFFERENCE,
    KEY_COUNT
};
static_assert(sizeof EVENT_KEYS / sizeof EVENT_KEYS[0] == KEY_COUNT);

// One chained event with the EVENT_KEYS values taken from its JSON details. A missing key, or
// details that are not valid JSON, leaves that slot nullopt.
struct Fact {
    std::int64_t id = 0;
    std::int64_t seq = 0;
    std::string kind;
    std::int64_t programVersion = 0;
    bool valid = false;
    std::optional<std::string> at[KEY_COUNT];
    const std::optional<std::string>& operator[](Key k) const { return at[k]; }
    std::string where() const { return "event " + std::to_string(id); }
    // number() gives -1 for a missing key, and strtoll gives 0 for text that does not start with
    // digits. Callers clamp with max(..., 0) wherever -1 would distort a sum.
    std::int64_t number(Key k) const {
        return at[k] ? std::strtoll(at[k]->c_str(), nullptr, 10) : -1;
    }
};

// Builds one SELECT with a json_extract column per key, guarded by json_valid so malformed details
// give NULL instead of failing the query. The columns are 0 id, 1 kind, 2 program_version, 3
// validity, then the keys from 4 to 4 + KEY_COUNT - 1, with seq last. Only the kinds the check_*
// steps compare are loaded, in chain order (seq, then id).
bool load_facts(sqlite3* db, std::vector<Fact>& out, std::string& error) {
    std::string sql = "SELECT id, kind, program_version, json_valid(details)";
    for (const char* key : EVENT_KEYS) {
        sql += std::string(", CASE WHEN json_valid(details) THEN json_extract(details, '$.") + key +
               "') END";
    }
    sql += ", seq FROM events WHERE kind IN ('read', 'import', 'setting', 'refinement',"
           " 'certificate', 'report') ORDER BY seq, id";
    return each_row(db, sql, error, [&](sqlite3_stmt* st) {
        Fact f;
        f.id = sqlite3_column_int64(st, 0);
        f.seq = sqlite3_column_int64(st, 4 + KEY_COUNT);
        f.kind = column_text(st, 1);
        f.programVersion = sqlite3_column_int64(st, 2);
        f.valid = sqlite3_column_int(st, 3) != 0;
        for (int k = 0; k < KEY_COUNT; ++k) {
            f.at[k] = optional_text(st, 4 + k);
        }
        out.push_back(std::move(f));
    });
}

// SQLite's own check of every page and index.
bool check_integrity(sqlite3* db, ChainCheck& check, std::string& error) {
    return each_row(db, "PRAGMA integrity_check", error, [&](sqlite3_stmt* st) {
        const std::string line = column_text(st, 0);
        if (line != "ok") {
            check.found("the file", "SQLite's integrity check: " + line +
                                        " (the file was changed outside SQLite)");
        }
    });
}

// Every trigger the schema makes, as a fresh file of the same version has it.
bool check_triggers(sqlite3* db, ChainCheck& check, std::string& error) {
    // The expected triggers come from running migrate_history on an empty in-memory database up to
    // the file's own user_version, so an older file is compared with its own schema's triggers.
    // The SQL text must match exactly, and a name found on only one side is reported as missing or
    // as added.
    int version = 0;
    if (!each_row(db, "PRAGMA user_version", error,
                  [&](sqlite3_stmt* st) { version = sqlite3_column_int(st, 0); })) {
        return false;
    }
    sqlite3* fresh = nullptr;
    if (sqlite3_open_v2(":memory:", &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = "cannot make the schema to compare with";
        sqlite3_close(fresh);
        return false;
    }
    std::map<std::string, std::string> expected;
    std::map<std::string, std::string> actual;
    const char* const TRIGGERS = "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'";
    std::string why;
    const bool made =
        migrate_history(fresh, version, why) &&
        each_row(fresh, TRIGGERS, why,
                 [&](sqlite3_stmt* st) { expected[column_text(st, 0)] = column_text(st, 1); });
    // The in-memory database is closed before any finding is made, whether it was built or not.
    sqlite3_close(fresh);
    if (!made) {
        error = "cannot make the schema to compare with: " + why;
        return false;
    }
    if (!each_row(db, TRIGGERS, error,
                  [&](sqlite3_stmt* st) { actual[column_text(st, 0)] = column_text(st, 1); })) {
        return false;
    }
    for (const auto& [name, sql] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) {
            check.found("trigger " + name,
                        "it is missing (it was dropped: rows it guards could be changed)");
        } else if (it->second != sql) {
            check.found("trigger " + name, "it is not the one the schema makes (it was changed)");
        }
    }
    for (const auto& [name, sql] : actual) {
        if (!expected.contains(name)) {
            check.found("trigger " + name,
                        "the schema makes no such trigger (it was added outside the program)");
        }
    }
    return true;
}

// The settings table against the replay of the chained events that set
// settings (SettingsInForce: the "setting" events, and what a migration or
// a file started in place of a damaged one took over), from the values the
// schema starts with.
bool check_settings(sqlite3* db, const std::vector<Fact>& facts, HistoryCheck& check,
                    std::string& error) {
    // Two comparisons follow. First, each setting event's "old" is compared with the replayed
    // value just before it. Then the table is compared with the replay's latest snapshot, in both
    // directions.
    SettingsInForce replay;
    if (!replay.load(db, error)) {
        return false;
    }
    std::set<std::string> named; // the keys some event set
    for (const Fact& f : facts) {
        if (f.kind != "setting") {
            continue;
        }
        if (f[K_KEY]) {
            named.insert(*f[K_KEY]);
        }
        if (!f[K_KEY] || !f[K_NEW]) {
            check.chain.found(f.where(), "a setting event without its key or new value");
            continue;
        }
        // replay.at(f.seq) holds the settings before this event, so an "old" that differs means a
        // value in between was changed without an event. An event with no "old" is not compared.
        const std::string before = setting_value(replay.at(f.seq), *f[K_KEY]);
        if (f[K_OLD] && *f[K_OLD] != before) {
            check.chain.found(f.where(), "it changed " + *f[K_KEY] + " from " + quoted(f[K_OLD]) +
                                             ", but the events before it had set " +
                                             quoted(before) +
                                             " (the setting was changed outside the program)");
        }
    }
    std::map<std::string, std::string> table;
    if (!each_row(db, "SELECT key, value FROM settings", error, [&](sqlite3_stmt* st) {
            table[column_text(st, 0)] = column_text(st, 1);
        })) {
        return false;
    }
    // The station's id is given by the first sync, in no event.
    if (table.erase("station-id") > 0) {
        check.unchecked.push_back("the setting station-id (given by the first sync) is in no "
                                  "event: it cannot be checked");
    }
    const Settings& latest = replay.latest();
    // A row equal to the replay passes. Otherwise it is reported as added when its key is unknown,
    // or when no event named it, it is neither tolerance nor guard-band, and the replay still
    // holds the default. Any other mismatch is reported as changed.
    for (const auto& [key, value] : table) {
        const SettingKey* known = setting_key(key);
        const std::string kept = known ? setting_value(latest, key) : std::string();
        if (known != nullptr && kept == value) {
            continue;
        }
        if (known == nullptr || (!named.contains(key) && key != "tolerance" &&
                                 key != "guard-band" && kept == known->defaultValue)) {
            check.chain.found("setting " + key, "it is '" + value +
                                                    "', but no event set it (it was added "
                                                    "outside the program)");
        } else {
            check.chain.found("setting " + key,
                              "it is '" + value + "', but the events set '" + kept +
                                  "' (it was changed outside the program)");
        }
    }
    // A key still at its default may be absent from the table. So only tolerance, guard-band and
    // keys the replay moved off their default must have a row.
    for (const auto& [key, value] : latest) {
        const SettingKey* k = setting_key(key);
        const bool kept = key == "tolerance" || key == "guard-band" ||
                          (k != nullptr && value != k->defaultValue);
        if (kept && !table.contains(key)) {
            check.chain.found("setting " + key,
                              "it is missing, but the events set '" + value +
                                  "' (it was removed outside the program)");
        }
    }
    return true;
}

// The text after the last slash, or the whole path when there is none: "/data/a.csv" gives
// "a.csv".
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One read's links: which records it gave at which positions.
struct Links {
    // count is the number of record_reads rows of the read; text is the string its links digest is
    // taken over.
    long count = 0;
    std::string text; // "record:position;" in record order
};

// The reads and which records each gave, against their events and the
// records' first reads.
bool check_reads(sqlite3* db, const std::vector<Fact>& facts, HistoryCheck& check,
                 std::string& error) {
    // Each read number maps to its read and import events in chain order. The first of them is the
    // one whose columns are compared.
    std::map<std::int64_t, std::vector<const Fact*>> named; // read -> its read/import events
    for (const Fact& f : facts) {
        if ((f.kind == "read" || f.kind == "import") && f[K_READ]) {
            named[f.number(K_READ)].push_back(&f);
        }
    }
    // Every link, grouped by read.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
    if (!each_row(db, "SELECT read, record, position FROM record_reads", error,
                  [&](sqlite3_stmt* st) {
                      rows.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                                        sqlite3_column_int64(st, 2));
                  })) {
        return false;
    }
    // Sorting by read, record and position puts each read's links in record order. Example: links
    // (7, 12, 0) and (7, 3, 1) give the text "3:1;12:0;" for read 7.
    std::sort(rows.begin(), rows.end());
    std::map<std::int64_t, Links> links;
    for (const auto& [read, record, position] : rows) {
        Links& l = links[read];
        l.count += 1;
        l.text += std::to_string(record) + ":" + std::to_string(position) + ";";
    }
    rows.clear();
    // read -> records first kept by it, and of those the ones judged when
    // kept (not those an older file's migration judged, kept before any
    // event could count them).
    std::map<std::int64_t, std::pair<long, long>> firstOf;
    // Each first_read maps to the number of records it first kept and, as second, to how many of
    // those have verdict_fixed = 1. Only the second is compared with the events.
    if (!each_row(db,
                  "SELECT first_read, count(*), sum(verdict_fixed = 1) FROM records"
                  " GROUP BY first_read",
                  error, [&](sqlite3_stmt* st) {
                      firstOf[sqlite3_column_int64(st, 0)] = {
                          static_cast<long>(sqlite3_column_int64(st, 1)),
                          static_cast<long>(sqlite3_column_int64(st, 2))};
                  })) {
        return false;
    }
    // A record's first read holds it at its first position.
    if (!each_row(db,
                  "SELECT r.id, r.first_read, r.first_index FROM records r WHERE NOT EXISTS"
                  " (SELECT 1 FROM record_reads l WHERE l.record = r.id AND l.read = r.first_read"
                  " AND l.position = r.first_index) ORDER BY r.seq, r.id",
                  error, [&](sqlite3_stmt* st) {
                      check.chain.found("record " + std::to_string(sqlite3_column_int64(st, 0)),
                                        "record_reads lacks its first read (read " +
                                            std::to_string(sqlite3_column_int64(st, 1)) +
                                            ", position " +
                                            std::to_string(sqlite3_column_int64(st, 2)) +
                                            ") (it was removed outside the program)");
                  }) ||
        !each_row(db,
                  "SELECT l.record, l.read FROM record_reads l WHERE NOT EXISTS (SELECT 1 FROM"
                  " records WHERE id = l.record) OR NOT EXISTS (SELECT 1 FROM reads WHERE id ="
                  " l.read) ORDER BY l.read, l.record",
                  error, [&](sqlite3_stmt* st) {
                      // Each link naming a record or a read with no row is its own finding.
                      check.chain.found("record_reads of record " +
                                            std::to_string(sqlite3_column_int64(st, 0)) +
                                            " in read " +
                                            std::to_string(sqlite3_column_int64(st, 1)),
                                        "it names a record or read that is not kept (it was "
                                        "added outside the program)");
                  })) {
        return false;
    }
    // Reads that cannot be fully checked are counted instead of reported one by one, and each
    // count becomes one note in `unchecked` at the end.
    long withoutEvent = 0;
    long withoutStart = 0;
    long withoutLinks = 0;
    std::set<std::int64_t> reads;
    const bool ok = each_row(
        db, "SELECT id, started, usb_serial, program_version, unit, source FROM reads ORDER BY id",
        error, [&](sqlite3_stmt* st) {
            const std::int64_t id = sqlite3_column_int64(st, 0);
            reads.insert(id);
            const std::string where = "read " + std::to_string(id);
            const std::string started = column_text(st, 1);
            const std::string usbSerial = column_text(st, 2);
            const std::optional<std::string> program = optional_text(st, 3);
            const std::string unit = column_text(st, 4);
            const std::string source = column_text(st, 5);
            const auto it = named.find(id);
            // links[id] adds an empty Links for a read that has none, so l.count is 0 there.
            const Links& l = links[id];
            if (it == named.end()) {
                // Cut off before its event, or kept before the audit trail:
                // its records are chained, the read's own columns are not.
                if (l.count == 0 && !firstOf.contains(id)) {
                    check.chain.found(where, "no event and no kept record tells of it (it was "
                                             "added outside the program)");
                } else {
                    withoutEvent += 1;
                }
                return;
            }
            // Only the first event's columns are compared. Later events of the same read add their
            // counts and may carry the links digest.
            const Fact& first = *it->second.front();
            auto differs = [&](const char* column, const std::string& kept,
                               const std::optional<std::string>& told) {
                if (told && *told != kept) {
                    check.chain.found(where, std::string(column) + " is '" + kept + "', but " +
                                                 first.where() + " tells '" + *told +
                                                 "' (it was changed outside the program)");
                }
            };
            differs("its unit", unit, first[K_UNIT]);
            // A read event states the start, source and meter serial directly. An import states
            // its source either outright or as the imported file, compared as "import " plus the
            // file's base name. An import may lack the start, and each such import is counted as
            // unchecked.
            if (first.kind == "read") {
                differs("its start", started, first[K_STARTED]);
                differs("its source", source, first[K_SOURCE]);
                differs("the meter's USB serial", usbSerial, first[K_USB_SERIAL]);
            } else {
                differs("its source", source,
                        first[K_SOURCE] ? first[K_SOURCE]
                        : first[K_FILE] ? std::optional<std::string>("import " +
                                                                     base_name(*first[K_FILE]))
                                        : std::nullopt);
                differs("its start", started, first[K_STARTED]);
                withoutStart += first[K_STARTED] ? 0 : 1;
            }
            // The program version is compared only when the event states one; a NULL column in the
            // read counts as empty.
            if (first[K_PROGRAM]) {
                differs("its program version", program.value_or(""), first[K_PROGRAM]);
            }
            // What its events counted, and (newer events) which records.
            long fresh = 0;
            long most = 0;
            long total = 0;
            const Fact* digest = nullptr;
            for (const Fact* f : it->second) {
                const long seen = f->number(K_NEW) + f->number(K_ALREADY);
                fresh += std::max<std::int64_t>(f->number(K_NEW), 0);
                most = std::max(most, seen);
                total += std::max(seen, 0L);
                // digest ends on the last event that carries links_sha256.
                digest = (*f)[K_LINKS] ? f : digest;
            }
            const long kept = firstOf.contains(id) ? firstOf.at(id).second : 0;
            // Only records judged when kept (verdict_fixed = 1) are compared, and only when the
            // first event states a new count.
            if (first[K_NEW] && kept != fresh) {
                check.chain.found(where, std::to_string(kept) +
                                             " kept records name it as their first read, but its "
                                             "events count " +
                                             std::to_string(fresh) + " new");
            }
            if (digest != nullptr) {
                // The digest is compared with SHA-256 of the same "record:position;" text that
                // read_links_digest builds, so an added, removed or moved link changes it.
                if (sha256_hex(l.text) != *(*digest)[K_LINKS]) {
                    check.chain.found(where, "its records in record_reads (" +
                                                 std::to_string(l.count) + ") are not those " +
                                                 digest->where() +
                                                 " names (they were changed outside the program)");
                }
            } else if (first[K_NEW] && first[K_ALREADY]) {
                // Without a digest, older events still bound the number of links: at least the
                // largest single event's count, at most the sum over all events.
                if (l.count < most || l.count > total) {
                    check.chain.found(where, "record_reads holds " + std::to_string(l.count) +
                                                 " of its records, but its events count " +
                                                 std::to_string(most) +
                                                 (total > most ? " to " + std::to_string(total)
                                                               : std::string()));
                }
                withoutLinks += 1;
            }
        });
    if (!ok) {
        return false;
    }
    // The other direction: a read that an event names but the reads table lacks.
    for (const auto& [read, events] : named) {
        if (!reads.contains(read)) {
            check.chain.found(events.front()->where(),
                              "the read " + std::to_string(read) +
                                  " it tells of is missing (it was removed outside the program)");
        }
    }
    if (withoutEvent > 0) {
        check.unchecked.push_back(
            std::to_string(withoutEvent) +
            (withoutEvent == 1 ? " read has" : " reads have") +
            " no event (cut off before its end, or kept before the audit trail): its records are "
            "checked, its start, meter and source cannot be");
    }
    if (withoutStart > 0) {
        check.unchecked.push_back(std::to_string(withoutStart) +
                                  (withoutStart == 1 ? " import was" : " imports were") +
                                  " kept by an older version whose event does not name its start");
    }
    if (withoutLinks > 0) {
        check.unchecked.push_back(
            std::to_string(withoutLinks) + (withoutLinks == 1 ? " read was" : " reads were") +
            " kept by an older version whose event counts its records but does not name them: "
            "only their number and each record's first read are checked");
    }
    return true;
}

// Each refinement against its event.
bool check_refinements(sqlite3* db, const std::vector<Fact>& facts, HistoryCheck& check,
                       std::string& error) {
    // Refinement events by id, so each refinements row can find the event it names.
    std::map<std::int64_t, const Fact*> events;
    for (const Fact& f : facts) {
        if (f.kind == "refinement") {
            events[f.id] = &f;
        }
    }
    std::set<std::int64_t> told;
    const bool ok = each_row(
        db, "SELECT record, event, target, blackbody, difference FROM refinements ORDER BY record",
        error, [&](sqlite3_stmt* st) {
            const std::int64_t record = sqlite3_column_int64(st, 0);
            const std::int64_t event = sqlite3_column_int64(st, 1);
            const std::string where = "refinement of record " + std::to_string(record);
            const auto it = events.find(event);
            if (it == events.end()) {
                check.chain.found(where, "event " + std::to_string(event) +
                                             " it names is no refinement (it was added "
                                             "outside the program)");
                return;
            }
            told.insert(event);
            const Fact& f = *it->second;
            // The row's three integer columns are formatted by hundredths_text and compared as
            // text with the event's meter values; the record the event names must match too.
            const std::string values[] = {
                hundredths_text(static_cast<double>(sqlite3_column_int(st, 2)), false),
                hundredths_text(static_cast<double>(sqlite3_column_int(st, 3)), false),
                hundredths_text(static_cast<double>(sqlite3_column_int(st, 4)), false)};
            if (f.number(K_RECORD) != record || f[K_METER_TARGET] != values[0] ||
                f[K_METER_BLACKBODY] != values[1] || f[K_METER_DIFFERENCE] != values[2]) {
                check.chain.found(where, "it is " + values[0] + ", " + values[1] + ", " +
                                             values[2] + ", not what " + f.where() +
                                             " tells (it was changed outside the program)");
            }
        });
    if (!ok) {
        return false;
    }
    // Any refinement event that no row named is reported as a missing refinement.
    for (const auto& [id, f] : events) {
        if (!told.contains(id)) {
            check.chain.found(f->where(), "the refinement it tells of is missing (it was removed "
                                          "outside the program)");
        }
    }
    return true;
}

// The documents' numbers against the events of the documents issued: one
// row per event, in the same order.
bool check_documents(sqlite3* db, const std::vector<Fact>& facts, HistoryCheck& check,
                     std::string& error) {
    struct Row {
        std::int64_t number;
        std::string kind;
        std::string subject;
    };
    std::vector<Row> rows;
    if (!each_row(db, "SELECT number, kind, subject FROM documents ORDER BY number", error,
                  [&](sqlite3_stmt* st) {
                      rows.push_back({sqlite3_column_int64(st, 0), column_text(st, 1),
                                      column_text(st, 2)});
                  })) {
        return false;
    }
    std::vector<const Fact*> issued;
    for (const Fact& f : facts) {
        if (f.kind == "certificate" || f.kind == "report") {
            issued.push_back(&f);
        }
    }
    // Documents in number order are paired one to one with certificate and report events in chain
    // order. The pairs are compared; what remains on the longer side is reported as added
    // documents or as missing ones.
    std::size_t i = 0;
    for (; i < rows.size() && i < issued.size(); ++i) {
        const Row& r = rows[i];
        const Fact& f = *issued[i];
        const std::string where = "document " + std::to_string(r.number);
        // A certificate's subject is the event's serial; a report's subject is "read " followed by
        // the read number.
        const std::string subject =
            f.kind == "certificate" ? f[K_SERIAL].value_or("") : "read " + f[K_READ].value_or("");
        // Example: number 42 becomes "000042". An event with a sequence key must hold 42, and one
        // without must state a number ending in 000042. Numbers of six or more digits are not
        // padded.
        std::string digits = std::to_string(r.number);
        digits.insert(0, digits.size() < 6 ? 6 - digits.size() : 0, '0');
        const std::string number = f[K_NUMBER].value_or("");
        const bool sameNumber = f[K_SEQUENCE] ? f.number(K_SEQUENCE) == r.number
                                              : number.ends_with(digits);
        if (!sameNumber || r.kind != f.kind || r.subject != subject) {
            check.chain.found(where, "it is " + r.kind + " " + digits + " of '" + r.subject +
                                         "', but " + f.where() + " tells " + f.kind + " " +
                                         number + " of '" + subject +
                                         "' (the documents were changed outside the program)");
        }
    }
    for (std::size_t j = i; j < rows.size(); ++j) {
        check.chain.found("document " + std::to_string(rows[j].number),
                          "no event tells of it (it was added outside the program)");
    }
    for (std::size_t j = i; j < issued.size(); ++j) {
        check.chain.found(issued[j]->where(), "the document number it tells of (" +
                                                  issued[j]->at[K_NUMBER].value_or("") +
                                                  ") is missing (it was removed outside the "
                                                  "program)");
    }
    // The sequence never gives a number again.
    std::int64_t sequence = -1;
    if (!each_row(db, "SELECT seq FROM sqlite_sequence WHERE name = 'documents'", error,
                  [&](sqlite3_stmt* st) { sequence = sqlite3_column_int64(st, 0); })) {
        return false;
    }
    // The highest number seen, from the table or from any event's sequence, must not be above the
    // sequence's value. With no sqlite_sequence row for documents, sequence stays -1, and any
    // document then makes this a finding.
    std::int64_t last = rows.empty() ? 0 : rows.back().number;
    for (const Fact* f : issued) {
        last = std::max<std::int64_t>(last, f->number(K_SEQUENCE));
    }
    if (last > 0 && sequence < last) {
        check.chain.found("the documents' sequence",
                          "it is at " + std::to_string(sequence) + ", below the last number " +
                              std::to_string(last) + " (a number would be given again)");
    }
    return true;
}

} // namespace

// check is reset first, so a HistoryCheck can be reused. A transaction is begun only when none is
// open, so every step reads one snapshot; a transaction the caller already holds is left to the
// caller.
bool verify_history(sqlite3* db, HistoryCheck& check, std::string& error) {
    check = {};
    // verify_chain() starts its counts afresh: the integrity check's findings
    // are kept apart and put first.
    ChainCheck file;
    const bool own = sqlite3_get_autocommit(db) != 0;
    if (own && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    bool ok = check_integrity(db, file, error);
    // The steps are joined by &&, so the first that cannot run stops the rest and its `error` is
    // returned; findings do not stop them. load_facts must come before the check_* steps that take
    // `facts`.
    std::vector<Fact> facts;
    // The rows first, then the triggers that guard them: the first finding
    // names the row changed.
    ok = ok && verify_chain(db, check.chain, error) && load_chain_head(db, check.head, error) &&
         verify_register(db, check.chain, error) && load_facts(db, facts, error) &&
         check_settings(db, facts, check, error) && check_reads(db, facts, check, error) &&
         check_refinements(db, facts, check, error) && check_documents(db, facts, check, error) &&
         check_triggers(db, check.chain, error);
    // The transaction only reads, and it is committed after both success and failure to end it.
    if (own) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // When the integrity check found problems, its findings go first. The chain's findings are
    // added again after them through found(), the record and event counts are copied over, and the
    // chain's `more` is added to the merged one.
    if (!file.intact) {
        ChainCheck all = file;
        all.records = check.chain.records;
        all.events = check.chain.events;
        for (const ChainFinding& f : check.chain.findings) {
            all.found(f.where, f.why);
        }
        all.more += check.chain.more;
        check.chain = std::move(all);
    }
    return ok;
}

// false means either that the check could not run, with `error` set, or that the history is
// damaged, with `finding` holding the chain's where and why. An empty `finding` tells the two
// apart.
bool history_verified(sqlite3* db, std::string& finding, std::string& error) {
    finding.clear();
    HistoryCheck check;
    if (!verify_history(db, check, error)) {
        return false;
    }
    if (!check.intact()) {
        finding = check.chain.where + ": " + check.chain.why;
        return false;
    }
    return true;
}

// Runs only SQLite's integrity check, none of the chain or table comparisons, and reports the
// result as history_verified does.
bool history_intact_file(sqlite3* db, std::string& finding, std::string& error) {
    finding.clear();
    ChainCheck check;
    if (!check_integrity(db, check, error)) {
        return false;
    }
    if (!check.intact) {
        finding = check.where + ": " + check.why;
        return false;
    }
    return true;
}

// The text is split at the first colon. The part before must be only decimal digits giving a seq
// of 1 or more; the part after is lower-cased and must be 16 to 64 hexadecimal digits. Example:
// "17:ABCDEF0123456789" gives seq 17 and link "abcdef0123456789". "17", "0:..." or "17:xyz" are
// refused with `problem` set.
std::optional<ChainAnchor> parse_chain_anchor(const std::string& text, std::string& problem) {
    const std::size_t colon = text.find(':');
    ChainAnchor a;
    const std::string seq = text.substr(0, colon);
    const char* end = seq.data() + seq.size();
    const auto parsed = std::from_chars(seq.data(), end, a.seq);
    if (colon == std::string::npos || seq.empty() || parsed.ec != std::errc() ||
        parsed.ptr != end || a.seq < 1) {
        problem = "--head takes SEQ:LINK (the chain head a document prints), not '" + text + "'";
        return std::nullopt;
    }
    a.link = text.substr(colon + 1);
    for (char& c : a.link) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (a.link.size() < 16 || a.link.size() > 64 ||
        a.link.find_first_not_of("0123456789abcdef") != std::string::npos) {
        problem = "--head: the link is 16 to 64 hexadecimal digits, not '" + a.link + "'";
        return std::nullopt;
    }
    return a;
}

// Shows only the first 16 digits of the hash for reading. chain_anchor_text gives the full
// SEQ:LINK form that parse_chain_anchor reads back.
std::string chain_head_text(const ChainHead& head) {
    return "seq " + std::to_string(head.seq) + ", link " + head.hash.substr(0, 16);
}

std::string chain_anchor_text(const ChainHead& head) {
    return std::to_string(head.seq) + ":" + head.hash;
}

// A seq may belong to a record or to an event, so both tables are searched. With no row, the chain
// was cut when the seq lies past check.head, else the row was removed, so check.head must be
// loaded first. A given link shorter than the stored hash matches as a prefix. Findings go to
// `check`; false only when the query fails.
bool check_chain_anchor(sqlite3* db, const ChainAnchor& anchor, HistoryCheck& check,
                        std::string& error) {
    Statement st = prepare(db,
                           "SELECT hash FROM records WHERE seq = ?1"
                           " UNION ALL SELECT hash FROM events WHERE seq = ?1",
                           error);
    if (!st) {
        return false;
    }
    sqlite3_bind_int64(st.get(), 1, anchor.seq);
    std::vector<std::string> links;
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        links.push_back(column_text(st.get(), 0));
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    const std::string where = "seq " + std::to_string(anchor.seq);
    if (links.empty()) {
        check.chain.found(where, anchor.seq > check.head.seq
                                     ? "the chain ends at seq " + std::to_string(check.head.seq) +
                                           ", before the head given (rows were cut off its end)"
                                     : std::string("no row holds it (rows were removed)"));
    } else if (links.size() > 1 || !links.front().starts_with(anchor.link)) {
        check.chain.found(where, "its link is " + links.front().substr(0, 16) + "…, not the " +
                                     anchor.link.substr(0, 16) +
                                     "… given (the chain was made again)");
    }
    return true;
}

// Builds the same "record:position;" text, in record order, that check_reads hashes, and returns
// its SHA-256 along with the number of links. A read with no links gives the digest of the empty
// text and 0.
bool read_links_digest(sqlite3* db, std::int64_t read, std::string& digest, long& links,
                       std::string& error) {
    Statement st = prepare(db,
                           "SELECT record, position FROM record_reads WHERE read = ?1"
                           " ORDER BY record",
                           error);
    if (!st) {
        return false;
    }
    sqlite3_bind_int64(st.get(), 1, read);
    std::string text;
    links = 0;
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st.get())) == SQLITE_ROW) {
        text += std::to_string(sqlite3_column_int64(st.get(), 0)) + ":" +
                std::to_string(sqlite3_column_int64(st.get(), 1)) + ";";
        links += 1;
    }
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    digest = sha256_hex(text);
    return true;
}
