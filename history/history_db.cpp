/*
 * Keeps the history of thermometer checks in one SQLite file: it opens the file, brings its schema
 * up to the current version step by step, and keeps each record once with its verdict and its
 * chain link. Opening goes through prepare_file, the schema version and migrate_history, and then
 * prepares the persistent statements. A writer that finds the file damaged moves it aside, starts
 * a new one, and records what could be recovered in the new file's first events. Writing happens
 * in batches: begin_batch takes the write lock and loads the chain's end (`head`) and the rule.
 * Within a batch, add_read, add_record, add_event and set_setting extend the chain through that
 * shared head, and commit or rollback ends it. Occurrence counters kept per pass tie each record
 * of a read to the same row when that read is kept again.
 */
#include "history/history_db.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_time.h"
#include "files/full_disk.h"
#include "files/private_files.h"
#include "history/history_register.h"
#include "history/history_settings.h"
#include "history/history_verify.h"
#include "protocol/record_rows.h"

#ifndef KX2740_PROGRAM_VERSION
#error "the build gives the program's version"
#endif

namespace {

// Declared ahead so that AFTER_MIGRATION below can point at them before their definitions further
// down.
bool finish_schema_3(sqlite3* db, int from, std::string& error);
bool finish_schema_5(sqlite3* db, int from, std::string& error);

// Each step brings the schema from the version before it to its own.
const char* const MIGRATIONS[] = {
    // 1: reads, the records kept once, and which reads each came in.
    "CREATE TABLE reads("
    " id INTEGER PRIMARY KEY,"
    " started TEXT NOT NULL,"
    " usb_serial TEXT,"
    " program_version INTEGER,"
    " unit TEXT NOT NULL,"
    " source TEXT NOT NULL);"
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY,"
    " date INTEGER NOT NULL, hour INTEGER NOT NULL, minute INTEGER NOT NULL,"
    " irt_version INTEGER NOT NULL, serial TEXT NOT NULL,"
    " target_tenths INTEGER NOT NULL, blackbody_tenths INTEGER NOT NULL,"
    " difference_tenths INTEGER NOT NULL, occurrence INTEGER NOT NULL,"
    " target INTEGER NOT NULL, blackbody INTEGER NOT NULL, difference INTEGER NOT NULL,"
    " first_read INTEGER NOT NULL REFERENCES reads(id), first_index INTEGER NOT NULL,"
    " UNIQUE(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    "        difference_tenths, occurrence));"
    "CREATE TABLE record_reads("
    " record INTEGER NOT NULL REFERENCES records(id),"
    " read INTEGER NOT NULL REFERENCES reads(id),"
    " position INTEGER NOT NULL,"
    " PRIMARY KEY(record, read)) WITHOUT ROWID;",
    // 2: the meter's own bytes where they are known, and the time of the
    // check as one number that sorts (packed date, hour, minute) with an
    // index for the per-thermometer summary.
    "ALTER TABLE records ADD COLUMN raw BLOB;"
    "ALTER TABLE records ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0;"
    "UPDATE records SET stamp = (date << 16) | (hour << 8) | minute;"
    "CREATE INDEX records_by_serial ON records(serial, stamp, difference);",
    // 3: the settings beside the records; each record's verdict with what it
    // was decided on; the events; one chain of links over records and
    // events (seq, prev, hash); the refinements already told. The summary's
    // index covers the verdicts and what a "what if" needs.
    "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO settings VALUES('tolerance', '0.3'), ('guard-band', '0');"
    "ALTER TABLE records ADD COLUMN seq INTEGER;"
    "ALTER TABLE records ADD COLUMN limit_hundredths INTEGER;"
    "ALTER TABLE records ADD COLUMN guard_hundredths INTEGER;"
    "ALTER TABLE records ADD COLUMN rule TEXT;"
    "ALTER TABLE records ADD COLUMN verdict TEXT;"
    "ALTER TABLE records ADD COLUMN verdict_program INTEGER;"
    "ALTER TABLE records ADD COLUMN verdict_fixed INTEGER;"
    "ALTER TABLE records ADD COLUMN prev TEXT;"
    "ALTER TABLE records ADD COLUMN hash TEXT;"
    "CREATE UNIQUE INDEX records_by_seq ON records(seq);"
    "CREATE TABLE events("
    " id INTEGER PRIMARY KEY,"
    " seq INTEGER NOT NULL UNIQUE,"
    " time_utc TEXT NOT NULL, utc_offset TEXT NOT NULL,"
    " account TEXT NOT NULL, full_name TEXT NOT NULL, host TEXT NOT NULL,"
    " program_version INTEGER NOT NULL, kind TEXT NOT NULL, details TEXT NOT NULL,"
    " prev TEXT NOT NULL, hash TEXT NOT NULL);"
    "CREATE TABLE refinements("
    " record INTEGER PRIMARY KEY REFERENCES records(id),"
    " event INTEGER NOT NULL REFERENCES events(id),"
    " target INTEGER NOT NULL, blackbody INTEGER NOT NULL, difference INTEGER NOT NULL);"
    "DROP INDEX records_by_serial;"
    "CREATE INDEX records_by_serial ON records(serial, stamp, difference, verdict,"
    " limit_hundredths, blackbody);",
    // 4: the numbers of the certificates and reports issued, from a
    // sequence that never gives one twice (history_documents.h).
    "CREATE TABLE documents("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL, subject TEXT NOT NULL);"
    "CREATE TRIGGER documents_never_changed BEFORE UPDATE ON documents"
    " BEGIN SELECT RAISE(ABORT, 'a document number is never changed'); END;"
    "CREATE TRIGGER documents_never_removed BEFORE DELETE ON documents"
    " BEGIN SELECT RAISE(ABORT, 'a document number is never removed'); END;",
    // 5: the register of thermometers, as versions only added: each names
    // the event of its change (history_register.h).
    "CREATE TABLE thermometers("
    " serial TEXT NOT NULL, version INTEGER NOT NULL,"
    " model TEXT NOT NULL, location TEXT NOT NULL, owner TEXT NOT NULL,"
    " interval_days INTEGER NOT NULL, status TEXT NOT NULL, note TEXT NOT NULL,"
    " origin TEXT NOT NULL, event INTEGER NOT NULL UNIQUE REFERENCES events(id),"
    " PRIMARY KEY(serial, version)) WITHOUT ROWID;"
    "CREATE TRIGGER thermometers_never_changed BEFORE UPDATE ON thermometers"
    " BEGIN SELECT RAISE(ABORT, 'a register entry is never changed'); END;"
    "CREATE TRIGGER thermometers_never_removed BEFORE DELETE ON thermometers"
    " BEGIN SELECT RAISE(ABORT, 'a register entry is never removed'); END;",
};
// What a step does that SQL alone cannot, in the same transaction.
bool (*const AFTER_MIGRATION[])(sqlite3* db, int from, std::string& error) = {
    nullptr, nullptr, finish_schema_3, nullptr, finish_schema_5};
// Both tables hold one entry per schema version. Entry i takes a file from version i to i + 1, so
// entry 0 creates the first tables of an empty file. A new version needs an entry in each table
// and a higher HISTORY_SCHEMA_VERSION, or these assertions stop the build.
static_assert(sizeof AFTER_MIGRATION / sizeof AFTER_MIGRATION[0] == HISTORY_SCHEMA_VERSION);
static_assert(sizeof MIGRATIONS / sizeof MIGRATIONS[0] == HISTORY_SCHEMA_VERSION);

// What is kept stays as it was kept.
const char* const KEPT_STAYS =
    "CREATE TRIGGER records_never_changed BEFORE UPDATE ON records"
    " BEGIN SELECT RAISE(ABORT, 'a kept record is never changed'); END;"
    "CREATE TRIGGER records_never_removed BEFORE DELETE ON records"
    " BEGIN SELECT RAISE(ABORT, 'a kept record is never removed'); END;"
    "CREATE TRIGGER events_never_changed BEFORE UPDATE ON events"
    " BEGIN SELECT RAISE(ABORT, 'an event is never changed'); END;"
    "CREATE TRIGGER events_never_removed BEFORE DELETE ON events"
    " BEGIN SELECT RAISE(ABORT, 'an event is never removed'); END;"
    "CREATE TRIGGER refinements_never_changed BEFORE UPDATE ON refinements"
    " BEGIN SELECT RAISE(ABORT, 'a refinement is never changed'); END;"
    "CREATE TRIGGER refinements_never_removed BEFORE DELETE ON refinements"
    " BEGIN SELECT RAISE(ABORT, 'a refinement is never removed'); END;"
    "CREATE TRIGGER reads_never_changed BEFORE UPDATE ON reads"
    " BEGIN SELECT RAISE(ABORT, 'a read is never changed'); END;"
    "CREATE TRIGGER reads_never_removed BEFORE DELETE ON reads"
    " BEGIN SELECT RAISE(ABORT, 'a read is never removed'); END;";

// The message of the last failure on `db`. A null handle is left only when sqlite3_open_v2 could
// not allocate one, hence the fixed text.
std::string db_error(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// Runs every statement of `sql` in turn and stops at the first one that fails. The message
// sqlite3_exec wrote is preferred over the handle's, and it is freed here in either case.
bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : db_error(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// -1 when the file cannot be read as a database.
int user_version(sqlite3* db, int& code) {
    // `code` gets the result of the prepare or of the step, with a returned row turned into
    // SQLITE_OK, so that the caller can map a failure to a fault. A file that is not a database
    // fails here with SQLITE_NOTADB, and the version stays -1.
    sqlite3_stmt* st = nullptr;
    code = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    int version = -1;
    if (code == SQLITE_OK) {
        code = sqlite3_step(st);
        if (code == SQLITE_ROW) {
            version = sqlite3_column_int(st, 0);
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return version;
}

HistoryFault fault_of(int code, int systemErrno) {
    // The low byte of an extended code is its primary code; SQLITE_IOERR_WRITE, for one, counts as
    // SQLITE_IOERR here.
    const int primary = code & 0xFF;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
        return HistoryFault::Damaged;
    }
    // SQLITE_FULL is always a full disk. An I/O error counts as one only when the system errno of
    // that failure says so.
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && files::disk_is_full(systemErrno))) {
        return HistoryFault::Full;
    }
    return HistoryFault::Other;
}

// The fault of the handle's last failure; without a handle nothing more can be told.
HistoryFault fault_of(sqlite3* db) {
    return db ? fault_of(sqlite3_extended_errcode(db), sqlite3_system_errno(db))
              : HistoryFault::Other;
}

// The file made ours alone: created 0600 where missing, refused when it is
// a link, not a plain file or someone else's. `st` is what it is.
bool prepare_file(const std::string& file, bool create, struct stat& st, std::string& error) {
    // O_NOFOLLOW makes a symbolic link in the last place of the path fail with ELOOP rather than
    // be followed. O_CREAT is given to a writer only, and the mode 0600 applies only to a file
    // this call creates. Read access suffices for fstat and fchmod.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) {
        error = errno == ELOOP ? file + " is a symbolic link"
                               : "cannot open " + file + " (" + std::strerror(errno) + ")";
        return false;
    }
    bool ok = false;
    // The checks run on the opened descriptor, not on the path, so the file examined is the one
    // that was opened. Permissions are narrowed only when group or others hold any bit, so a file
    // already private is not touched.
    if (::fstat(fd, &st) != 0) {
        error = "cannot examine " + file + " (" + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        error = file + " is not a plain file";
    } else if (st.st_uid != ::geteuid()) {
        error = file + " belongs to another user";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        error = "cannot make " + file + " private (" + std::strerror(errno) + ")";
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

// How many numbered names the move aside tries before it gives up with no free name.
constexpr int MAX_ASIDE_TRIES = 100;

// The current time text with each ':' turned into '-', so that it can be part of a file name.
std::string stamp_for_name() {
    std::string text = history_time_now();
    for (char& c : text) {
        c = c == ':' ? '-' : c;
    }
    return text;
}

// Moves a damaged file (and its WAL and shared-memory files) to a name of
// its own; returns that name, empty when it could not be moved.
std::string move_aside(const std::string& file, std::string& error) {
    std::string aside;
    // Tries the name file.damaged-<time> first, then numbered ones joined with a dash. Each try
    // renames by path, until a name is free or the tries run out.
    const files::Placed moved = files::try_numbered_names(
        file + ".damaged-" + stamp_for_name(), "", MAX_ASIDE_TRIES,
        [&](const std::string& name) { return files::place_name(AT_FDCWD, file, AT_FDCWD, name); },
        aside, files::Numbering::Dashed);
    switch (moved) {
    case files::Placed::Yes:
        // The write-ahead log and shared-memory files follow the main file under the same new
        // name. Their results are not checked, as either file may not exist.
        for (const char* suffix : {"-wal", "-shm"}) {
            files::place_name(AT_FDCWD, file + suffix, AT_FDCWD, aside + suffix);
        }
        return aside;
    case files::Placed::Failed:
    case files::Placed::Swapped: // (a rename by path: never)
        error = "cannot move the damaged " + file + " aside (" + std::strerror(errno) + ")";
        return {};
    // Every name tried was taken; the text after the switch says so.
    case files::Placed::Taken:
        break;
    }
    error = "no free name to move the damaged " + file + " to";
    return {};
}

// `started` tells whether a new file was started in place of the damaged one, or whether that is
// left to the next read.
std::string moved_aside_note(const std::string& file, const std::string& aside, bool started) {
    return "The history " + file + " was damaged: it was moved to " + aside +
           (started ? " and a new one started." : "; the next read starts a new one.");
}

// Temperatures in the key: tenths of a degree Celsius, cut off as the CSV
// shows them.
int tenths(int hundredths) {
    // Integer division cuts toward zero: 2389 hundredths give 238 tenths and -15 give -1, never
    // rounding up.
    return hundredths / 10;
}

// The serial's bytes packed with the first byte highest, as in a big-endian number: bytes 0x01,
// 0x02 give 0x0102. The result goes into the in-memory Key of add_record.
std::uint64_t serial_number(const std::array<std::uint8_t, REC_SERIAL_LEN>& serial) {
    std::uint64_t n = 0;
    for (std::uint8_t b : serial) {
        n = n << 8 | b;
    }
    return n;
}

// Two upper-case hex digits per byte, first byte first: bytes 0x0A, 0xF3 give "0AF3". This text is
// what the serial column holds, and what the register and the Fahrenheit lookup match on.
std::string serial_text(const std::array<std::uint8_t, REC_SERIAL_LEN>& serial) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : serial) {
        text.push_back(HEX[b >> 4]);
        text.push_back(HEX[b & 0xF]);
    }
    return text;
}

// The minute of a check as one number that sorts, packed as the stamp column of migration 2 (date
// << 16 | hour << 8 | minute). Hour 14 and minute 5 add 14 * 256 + 5 = 3589 to date * 65536.
std::uint32_t check_stamp_of(const RecordFields& f) {
    return static_cast<std::uint32_t>(f.date) << 16 | static_cast<std::uint32_t>(f.hour) << 8 |
           f.minute;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `text` may go away after the call. The
// explicit length keeps any NUL bytes in it.
void bind_text(sqlite3_stmt* st, int at, const std::string& text) {
    sqlite3_bind_text(st, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps once and resets at once, so that the persistent statements can be used again. A returned
// row counts as done, and the bindings stay in place for the next step.
bool step_done(sqlite3* db, sqlite3_stmt* st, std::string& error) {
    const int code = sqlite3_step(st);
    sqlite3_reset(st);
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        error = db_error(db);
        return false;
    }
    return true;
}

// The place of a column in RECORD_CHAIN_COLUMNS.
std::size_t record_column(const char* name) {
    // A linear search of the column list. The callers that run for every record keep its answer in
    // a static, found on their first call.
    for (std::size_t i = 0; i < RECORD_CHAIN_COLUMNS.size(); ++i) {
        if (std::strcmp(RECORD_CHAIN_COLUMNS[i], name) == 0) {
            return i;
        }
    }
    std::abort(); // a name not in the list is a slip in this file
}

// Numbered placeholders from ?1: placeholders(3) gives "?1, ?2, ?3". Value i of bind_chain_values,
// counted from 1, therefore lands in column i of the list.
std::string placeholders(std::size_t n) {
    std::string text;
    for (std::size_t i = 1; i <= n; ++i) {
        text += (i > 1 ? ", ?" : "?") + std::to_string(i);
    }
    return text;
}

// The chained column names joined with ", " in the list's order. A SELECT or INSERT built from it
// reads or writes values in the order chain_link covers them.
std::string record_columns_text() {
    std::string text;
    for (const char* c : RECORD_CHAIN_COLUMNS) {
        text += (text.empty() ? "" : ", ") + std::string(c);
    }
    return text;
}

// Builds the rule in force from the settings table: first the tolerance and guard band, then how w
// is decided from the decision and reference settings. A bad value fails with the setting's own
// message, prefixed with "its setting".
bool load_rule_from(sqlite3* db, Rule& rule, std::string& error) {
    Settings settings;
    if (!read_settings(db, settings, error)) {
        return false;
    }
    const std::optional<Rule> r = make_rule(setting_value(settings, "tolerance"),
                                            setting_value(settings, "guard-band"), false, error);
    if (!r) {
        error = "its setting " + error;
        return false;
    }
    rule = *r;
    // How w is chosen, and the reference's uncertainty behind it.
    if (!set_decision(rule, setting_value(settings, "decision.rule"),
                      setting_value(settings, "reference.uncertainty"),
                      setting_value(settings, "reference.coverage"), error)) {
        error = "its setting " + error;
        return false;
    }
    return true;
}

// A file started in place of a damaged one whose settings could not be
// read, with neither limit set since: its checks are not judged. Asked of
// its first events only, so that a batch does not walk the whole trail.
bool settings_lost(sqlite3* db) {
    // The first query looks only at the first four events by id. It seeks a move-aside event whose
    // `settings` holds a value other than "recovered", as record_moved_aside writes when none
    // could be read. A missing key gives NULL and does not count, and details that are not valid
    // JSON are passed over.
    sqlite3_stmt* st = nullptr;
    bool lost = false;
    // A failing prepare or step leaves `lost` false, so records are then judged with the settings
    // as they stand.
    if (sqlite3_prepare_v2(db,
                           "SELECT seq FROM events WHERE id IN (SELECT id FROM events ORDER BY id"
                           " LIMIT 4) AND kind = 'damaged file moved aside' AND json_valid(details)"
                           " AND json_extract(details, '$.settings') <> 'recovered'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        lost = true;
    }
    sqlite3_finalize(st);
    // Once any setting event for the tolerance or the guard band is kept, the limits count as set
    // again and the file is judged. A failing prepare leaves the first answer.
    if (lost && sqlite3_prepare_v2(db,
                                   "SELECT 1 FROM events WHERE kind = 'setting' AND"
                                   " json_valid(details) AND json_extract(details, '$.key')"
                                   " IN ('tolerance', 'guard-band') LIMIT 1",
                                   -1, &st, nullptr) == SQLITE_OK) {
        lost = sqlite3_step(st) != SQLITE_ROW;
        sqlite3_finalize(st);
    }
    return lost;
}

// The rule text stored in place of a rule on records kept while the settings are lost (see
// load_rule).
constexpr const char* NOT_JUDGED_RULE =
    "not judged: no settings (those of the damaged file before this one could not be read)";

// A chained value set in place, keeping the buffer of its text.
void set_number(ChainValue& v, std::int64_t n) {
    v.type = ChainValue::Int;
    v.number = n;
}
void set_bytes(ChainValue& v, ChainValue::Type type, std::string_view bytes) {
    v.type = type;
    v.number = 0;
    v.bytes.assign(bytes.data(), bytes.size());
}

// The verdict columns of a record judged by `rule`, whose text is
// `ruleText`.
void judge_into(std::vector<ChainValue>& values, const Rule& rule, const std::string& ruleText,
                bool atCheck) {
    // The places in the row are found on the first call only. `values` must already hold the
    // record's blackbody and difference as numbers.
    static const std::size_t BLACKBODY = record_column("blackbody");
    static const std::size_t DIFFERENCE = record_column("difference");
    static const std::size_t LIMIT = record_column("limit_hundredths");
    static const std::size_t GUARD = record_column("guard_hundredths");
    static const std::size_t RULE = record_column("rule");
    static const std::size_t VERDICT = record_column("verdict");
    static const std::size_t PROGRAM = record_column("verdict_program");
    static const std::size_t FIXED = record_column("verdict_fixed");
    const auto blackbody = static_cast<std::uint32_t>(values[BLACKBODY].number);
    const auto difference = static_cast<std::int32_t>(values[DIFFERENCE].number);
    // With the rule unknown, the limit and guard are stored as 0 and the verdict as not judged,
    // whatever the values.
    const double limit = rule.known ? limit_for(rule.limits, blackbody) : 0;
    // llround rounds half away from zero, so a limit of 30.5 is stored as 31.
    set_number(values[LIMIT], std::llround(limit));
    const double guard = rule.known ? guard_for(rule, blackbody) : 0;
    set_number(values[GUARD], std::llround(guard));
    set_bytes(values[RULE], ChainValue::Text, ruleText);
    set_bytes(values[VERDICT], ChainValue::Text,
              verdict_text(rule.known ? judge(difference, limit, guard) : Verdict::NotJudged));
    // The version of this program, which made the verdict.
    set_number(values[PROGRAM], KX2740_PROGRAM_VERSION);
    // 1 when the verdict is made as the record is kept; 0 when it is made later, as at migration
    // 3.
    set_number(values[FIXED], atCheck ? 1 : 0);
}

// The verdict columns of a record as `record` says it is judged: as
// another history kept it, on the worst case a file's tenths allow, or on
// its own values.
void judge_record_into(std::vector<ChainValue>& values, const NewRecord& record, const Rule& rule,
                       const std::string& ruleText) {
    // Three cases, in order. A verdict kept by another history is copied as it was, with only the
    // program column set to this program. A record without a file's precision is judged on its own
    // values. Any other record is judged on the worst case its file's text allows.
    static const std::size_t LIMIT = record_column("limit_hundredths");
    static const std::size_t GUARD = record_column("guard_hundredths");
    static const std::size_t RULE = record_column("rule");
    static const std::size_t VERDICT = record_column("verdict");
    static const std::size_t PROGRAM = record_column("verdict_program");
    static const std::size_t FIXED = record_column("verdict_fixed");
    if (const std::optional<KeptVerdict>& k = record.keptVerdict) {
        set_number(values[LIMIT], k->limit);
        set_number(values[GUARD], k->guard);
        set_bytes(values[RULE], ChainValue::Text, k->rule);
        set_bytes(values[VERDICT], ChainValue::Text, k->verdict);
        set_number(values[PROGRAM], KX2740_PROGRAM_VERSION);
        set_number(values[FIXED], k->fixedAtCheck ? 1 : 0);
        return;
    }
    if (!record.precision) {
        judge_into(values, rule, ruleText, true);
        return;
    }
    // The smallest limit over the blackbody temperatures the text allows,
    // against the largest |difference| it allows.
    const FilePrecision& p = *record.precision;
    // Walks every blackbody value from low to high inclusive: a low of 2500 and a high of 2509
    // takes the least of ten limits. When high is not above low, only low's limit counts.
    double limit = limit_for(rule.limits, p.blackbodyLow);
    for (std::uint32_t b = p.blackbodyLow + 1; b <= p.blackbodyHigh; ++b) {
        limit = std::min(limit, limit_for(rule.limits, b));
    }
    set_number(values[LIMIT], std::llround(limit));
    set_number(values[GUARD], std::llround(rule.guard));
    // The rule text is marked with IMPORT_PRECISION_NOTE, which tells these verdicts apart from
    // those made on a record's own values.
    set_bytes(values[RULE], ChainValue::Text, ruleText + IMPORT_PRECISION_NOTE);
    set_bytes(values[VERDICT], ChainValue::Text,
              verdict_text(judge(p.worstDifference, limit, rule.guard)));
    set_number(values[PROGRAM], KX2740_PROGRAM_VERSION);
    // Fixed at the check, as the record is judged when it is kept.
    set_number(values[FIXED], 1);
}

// The records of an older file get their verdicts (with the settings now
// in force: the window's kept tolerance, taken over here, if any) and their
// links; then what is kept is locked, and the migration is an event.
bool finish_schema_3(sqlite3* db, int from, std::string& error) {
    // The window's kept tolerance is taken over only when it is a valid tolerance and differs from
    // the default text. An unchanged window therefore leaves the default of migration 3 and adds
    // no setting event.
    const std::optional<std::string> windowTolerance = window_kept_tolerance();
    const bool takeOver = windowTolerance &&
                          setting_problem("tolerance", *windowTolerance).empty() &&
                          *windowTolerance != DEFAULT_TOLERANCE_TEXT;
    if (takeOver) {
        sqlite3_stmt* set = nullptr;
        sqlite3_prepare_v2(db, "UPDATE settings SET value = ?1 WHERE key = 'tolerance'", -1, &set,
                           nullptr);
        bind_text(set, 1, *windowTolerance);
        const bool ok = step_done(db, set, error);
        sqlite3_finalize(set);
        if (!ok) {
            return false;
        }
    }
    // The rule is read after the update, so the records below are judged with the tolerance taken
    // over.
    Rule rule;
    if (!load_rule_from(db, rule, error)) {
        return false;
    }
    sqlite3_stmt* all = nullptr;
    sqlite3_stmt* update = nullptr;
    // All records in id order: the chain is laid over them in that order, with seq 1 for the
    // lowest id.
    const std::string select = "SELECT " + record_columns_text() + " FROM records ORDER BY id";
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &all, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "UPDATE records SET seq = ?1, limit_hundredths = ?2,"
                           " guard_hundredths = ?3, rule = ?4, verdict = ?5,"
                           " verdict_program = ?6, verdict_fixed = ?7, prev = ?8, hash = ?9"
                           " WHERE id = ?10",
                           -1, &update, nullptr) != SQLITE_OK) {
        error = db_error(db);
        sqlite3_finalize(all);
        return false;
    }
    ChainHead head;
    std::int64_t records = 0;
    int code = SQLITE_ROW;
    bool ok = true;
    // The loop stops at the first failed update through `ok`, which leaves `code` at SQLITE_ROW.
    while (ok && (code = sqlite3_step(all)) == SQLITE_ROW) {
        std::vector<ChainValue> values;
        for (int i = 0; i < static_cast<int>(RECORD_CHAIN_COLUMNS.size()); ++i) {
            // Each value is taken by its storage type, as chain_link covers it. The columns this
            // migration added are NULL here and are filled below.
            const int type = sqlite3_column_type(all, i);
            if (type == SQLITE_INTEGER) {
                values.push_back(ChainValue::of(sqlite3_column_int64(all, i)));
            } else if (type == SQLITE_BLOB) {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(all, i));
                values.push_back(ChainValue::of_blob(
                    std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(all, i)))));
            } else if (type == SQLITE_TEXT) {
                values.push_back(ChainValue::of_text(
                    reinterpret_cast<const char*>(sqlite3_column_text(all, i))));
            } else {
                values.emplace_back();
            }
        }
        // Each record's seq follows the one before it, and its prev is the link computed for the
        // row before, starting from a ChainHead as default-constructed.
        values[record_column("seq")] = ChainValue::of(head.seq + 1);
        values[record_column("prev")] = ChainValue::of_text(head.hash);
        // false: these verdicts are evaluated now rather than at the check, and verdict_fixed says
        // so.
        judge_into(values, rule, rule_text(rule), false);
        const std::string link = chain_link(values);
        // Binds ?1 to ?8 in the UPDATE's order. These updates must come before KEPT_STAYS below,
        // whose triggers would abort any later UPDATE of records.
        int at = 1;
        for (const char* name : {"seq", "limit_hundredths", "guard_hundredths", "rule", "verdict",
                                 "verdict_program", "verdict_fixed", "prev"}) {
            bind_chain_values(update, at++, {values[record_column(name)]});
        }
        bind_text(update, 9, link);
        // The row is found by its own id, which chain_link covered too.
        sqlite3_bind_int64(update, 10, values[record_column("id")].number);
        ok = step_done(db, update, error);
        head.seq += 1;
        head.hash = link;
        records += 1;
    }
    sqlite3_finalize(all);
    sqlite3_finalize(update);
    // A failed step of `all` leaves `code` other than SQLITE_ROW or SQLITE_DONE. A failed update
    // shows through `ok`, with its message already in `error`.
    if (!ok || (code != SQLITE_DONE && code != SQLITE_ROW)) {
        error = error.empty() ? db_error(db) : error;
        return false;
    }
    // The head is read again from the tables, which also gives the last record and event ids,
    // before any event is appended after the records.
    if (!load_chain_head(db, head, error)) {
        return false;
    }
    // The taken-over tolerance gets an event of its own, placed before the migration's event.
    if (takeOver &&
        !append_event(db, head, KX2740_PROGRAM_VERSION, "setting",
                      EventDetails()
                          .add("key", "tolerance")
                          .add("old", DEFAULT_TOLERANCE_TEXT)
                          .add("new", *windowTolerance)
                          .add("origin", "the History window's own settings (history.ini)"),
                      error)) {
        return false;
    }
    // The migration event names the version the file had when opening began (`from`), not the step
    // before this one: a file at version 1 says from 1 to 3.
    EventDetails details;
    details.add("from", static_cast<std::int64_t>(from))
        .add("to", static_cast<std::int64_t>(3))
        .add("records", records)
        .add("rule", rule_text(rule));
    if (records > 0) {
        details.add("note", "the verdicts of the " + std::to_string(records) +
                                " records kept before were evaluated at this migration with "
                                "this rule, not fixed when they were checked");
    }
    // Only once every record has its seq and link are records, events, refinements and reads
    // locked against UPDATE and DELETE.
    return append_event(db, head, KX2740_PROGRAM_VERSION, "migration", details, error) &&
           exec(db, KEPT_STAYS, error);
}

// Every thermometer the history has checks of goes into the register.
bool finish_schema_5(sqlite3* db, int /*from*/, std::string& error) {
    // Every serial is read and the select finalized before any serial is registered, so the read
    // is finished before register_serial_seen writes.
    sqlite3_stmt* all = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DISTINCT serial FROM records ORDER BY serial", -1, &all,
                           nullptr) != SQLITE_OK) {
        error = db_error(db);
        return false;
    }
    std::vector<std::string> serials;
    while (sqlite3_step(all) == SQLITE_ROW) {
        serials.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(all, 0)));
    }
    sqlite3_finalize(all);
    // The register writes are given the chain's end as read from the tables here.
    ChainHead head;
    if (!load_chain_head(db, head, error)) {
        return false;
    }
    for (const std::string& serial : serials) {
        if (!register_serial_seen(db, head, serial, "migration: checks kept before", error)) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace {
// Read by default_data_folder(). It is atomic, so a set and a read from different threads do not
// race.
std::atomic<bool> demoDataFolder = false;
} // namespace

void use_demo_data_folder(bool demo) {
    demoDataFolder = demo;
}

// XDG_DATA_HOME counts only when it is an absolute path, and HOME likewise. With neither, the
// result is empty. Demo data keeps a folder of its own below the usual one.
std::string default_data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return base + "/KX-2740 Memory Reader" + (demoDataFolder ? "/demo" : "");
}

// The local time now in HISTORY_TIME_FORMAT; stamp_for_name() builds the names of files moved
// aside from it.
std::string history_time_now() {
    return local_time_text(std::time(nullptr), HISTORY_TIME_FORMAT);
}

// The record's bytes as the reply carries them: raw.size() bytes starting at REC_OFF_DATE.
RawRecord raw_record(ReplyView reply) {
    RawRecord raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = reply[REC_OFF_DATE + i];
    }
    return raw;
}

// Runs each missing step in its own IMMEDIATE transaction together with its user_version bump. A
// failure rolls back only that step and leaves the file at the last version reached. A file at 2,
// for one, runs MIGRATIONS[2] with finish_schema_3 and becomes 3, then step 4, then step 5 with
// finish_schema_5. A new empty file, at 0, runs all five.
bool migrate_history(sqlite3* db, int version, std::string& error, HistoryFault* fault) {
    int code = SQLITE_OK;
    int current = user_version(db, code);
    // -1 means the file cannot even be read for its version; the handle's message says why.
    if (current < 0) {
        error = db_error(db);
        return false;
    }
    // A file of a newer schema is left as it is rather than opened with tables this program does
    // not know.
    if (current > HISTORY_SCHEMA_VERSION) {
        error = "it was written by a newer version of the reader (schema " +
                std::to_string(current) + ")";
        return false;
    }
    // `from` stays the version found at start and is given to every finishing step.
    const int from = current;
    while (current < version) {
        // Each step and its version number in one transaction.
        const auto after = AFTER_MIGRATION[current];
        const std::string bump = "PRAGMA user_version = " + std::to_string(current + 1);
        if (!exec(db, "BEGIN IMMEDIATE", error) || !exec(db, MIGRATIONS[current], error) ||
            (after != nullptr && !after(db, from, error)) || !exec(db, bump.c_str(), error) ||
            !exec(db, "COMMIT", error)) {
            // The fault is taken before ROLLBACK, which would replace the handle's last error. The
            // rollback's own result is not checked.
            const std::string why = error.empty() ? db_error(db) : error;
            if (fault != nullptr) {
                *fault = fault_of(db);
            }
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            error = "cannot bring the schema to version " + std::to_string(current + 1) + " (" +
                    why + ")";
            return false;
        }
        current += 1;
    }
    return true;
}

HistoryDb::~HistoryDb() {
    close();
}

// Finalizes all eight persistent statements (finalizing a null one does nothing), closes the
// handle and forgets the pass, so that countsRead -1 names no read. The fault goes back to Other,
// so callers that close after a failure save fault_ first and restore it afterward, as below.
void HistoryDb::close() {
    for (sqlite3_stmt** st : {&insertRead, &findRead, &upsertRecord, &findRecord, &linkRecord,
                              &findSameMinute, &nextOccurrence, &addRefinement}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    occurrences.clear();
    fahrenheitOccurrences.clear();
    countsRead = -1;
    fault_ = HistoryFault::Other;
}

// Keeps the fault of the handle's last failure, so the caller can tell a damaged file or a full
// disk from other failures.
void HistoryDb::note_failure() {
    fault_ = fault_of(db);
}

// Makes at most two attempts. The second comes only after a writer found the file damaged and
// moved it aside, so that a new file is started at the same path. Every mode opens the file
// read-write and brings it to the current schema, except ReadCurrent, which refuses an older file
// with `older_` set and no error.
bool HistoryDb::open(const std::string& file, HistoryOpen mode, std::string& error,
                     std::string& note) {
    close();
    path = file;
    older_ = false;
    mode_ = mode;
    std::string movedTo; // the damaged file this one is started in place of
    const bool writer = mode == HistoryOpen::ReadWrite;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fault_ = HistoryFault::Other;
        struct stat st {};
        if (!prepare_file(file, writer, st, error)) {
            return false;
        }
        // The file's device and inode are kept, so that recover_from_damage later moves aside only
        // this same file.
        device_ = st.st_dev;
        inode_ = st.st_ino;
        int code = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
        if (code == SQLITE_OK) {
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, HISTORY_BUSY_TIMEOUT_MS);
            const int version = user_version(db, code);
            if (mode == HistoryOpen::ReadCurrent && version >= 0 &&
                version < HISTORY_SCHEMA_VERSION) {
                close();
                error.clear();
                older_ = true;
                return false;
            }
            if (version >= 0) {
                // A file that only looks like a database is found out here.
                code = sqlite3_exec(db,
                                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                    "PRAGMA cache_size=-16384;"
                                    "SELECT count(*) FROM sqlite_schema;",
                                    nullptr, nullptr, nullptr);
                if (code == SQLITE_OK &&
                    migrate_history(db, HISTORY_SCHEMA_VERSION, error, &fault_)) {
                    // A move aside is recorded in the new file only after its statements are
                    // ready, as record_moved_aside writes through a batch.
                    if (!prepare_statements(error) ||
                        (!movedTo.empty() && !record_moved_aside(movedTo, error))) {
                        return false;
                    }
                    // `note` may already hold the moved-aside text; the lost-settings sentence is
                    // added after it.
                    note += lost_settings_note();
                    return true;
                }
            }
        }
        if (code != SQLITE_OK) {
            fault_ = fault_of(code, sqlite3_system_errno(db));
        }
        // Only a damaged file opened by a writer on the first attempt is moved aside. Anything
        // else fails with the file named, and its fault is kept across close().
        if (fault_ != HistoryFault::Damaged || !writer || attempt > 0) {
            if (error.empty()) {
                error = file + ": " + db_error(db);
            } else {
                error = file + ": " + error;
            }
            const HistoryFault found = fault_;
            close();
            fault_ = found;
            return false;
        }
        close();
        // On success the loop starts again, and prepare_file creates the new, empty file.
        movedTo = move_aside(file, error);
        if (movedTo.empty()) {
            return false;
        }
        note = moved_aside_note(file, movedTo, true);
    }
    return false;
}

// The recovered settings and the last document number go into the new file, together with the
// event that tells of the move, all in one batch. On any failure the batch is rolled back and the
// handle closed, keeping its fault.
bool HistoryDb::record_moved_aside(const std::string& aside, std::string& error) {
    // What held in the damaged file holds here: its settings and its
    // documents' sequence, never the defaults in silence.
    const RecoveredFacts facts = recover_facts(aside);
    EventDetails details;
    details.add("file", path)
        .add("moved_to", aside)
        .add("settings", facts.settings ? "recovered" : "none could be read");
    if (facts.settings) {
        // Each recovered setting is named in the event as setting.<key>.
        for (const auto& [key, value] : *facts.settings) {
            details.add("setting." + key, value);
        }
    }
    if (facts.lastDocument) {
        details.add("last_document", *facts.lastDocument);
    }
    if (begin_batch(error) && take_over(facts, error) &&
        add_event("damaged file moved aside", details, error) && commit(error)) {
        // Set only on success; lost_settings_note() reads it once.
        lostSettings_ = !facts.settings;
        return true;
    }
    rollback();
    const HistoryFault found = fault_;
    close();
    fault_ = found;
    return false;
}

// Gives the note only once: the flag is cleared as it is read.
std::string HistoryDb::lost_settings_note() {
    const bool lost = lostSettings_;
    lostSettings_ = false;
    return lost ? " No settings could be read from it: checks are kept as not judged until the "
                  "tolerance is set (kx2740 config tolerance VALUE, or the History window's "
                  "Settings)."
                : "";
}

// `run` binds both texts and the number to ?1, ?2 and ?3 of any statement. A parameter that a
// statement lacks is simply not bound, so the same lambda serves every statement below.
bool HistoryDb::take_over(const RecoveredFacts& facts, std::string& error) {
    const auto run = [&](const char* sql, const std::string& a, const std::string& b,
                         std::int64_t n) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            error = path + ": " + db_error(db);
            return false;
        }
        bind_text(st, 1, a);
        bind_text(st, 2, b);
        sqlite3_bind_int64(st, 3, n);
        const bool ok = step_done(db, st, error);
        sqlite3_finalize(st);
        if (!ok) {
            note_failure();
            error = path + ": " + error;
        }
        return ok;
    };
    // Recovered settings replace the defaults that migration 3 inserted, one row per key. The
    // documents row of sqlite_sequence is then set to the damaged file's last number, so
    // AUTOINCREMENT continues after it: a last number of 41 makes the next document 42.
    if (facts.settings) {
        for (const auto& [key, value] : *facts.settings) {
            if (!run("INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)", key, value, 0)) {
                return false;
            }
        }
    }
    // The next number follows the damaged file's last.
    return !facts.lastDocument ||
           (run("DELETE FROM sqlite_sequence WHERE name = ?1", "documents", "", 0) &&
            run("INSERT INTO sqlite_sequence(name, seq) VALUES(?1, ?3)", "documents", "",
                *facts.lastDocument));
}

// Handles damage found after opening: the damaged file is moved aside and a new one started at the
// same path, with its first events telling of the move.
bool HistoryDb::recover_from_damage(std::string& note, std::string& error) {
    const std::string file = path;
    const HistoryOpen mode = mode_;
    if (db != nullptr) {
        // Nothing more is written into the damaged file: what its write-ahead
        // log holds goes aside with it.
        rollback();
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    close();
    std::string aside;
    struct stat st {};
    // lstat does not follow a link. The file is moved only when the path still names the very file
    // that was opened; if another program has already replaced it, nothing is moved.
    if (::lstat(file.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        aside = move_aside(file, error);
        if (aside.empty()) {
            return false;
        }
    }
    if (mode != HistoryOpen::ReadWrite) {
        // A command that only reads starts the new file all the same, so
        // that its first event says where the damaged one went and what
        // held there; it is closed again, as the command found nothing.
        std::string openNote;
        std::string why;
        // The new file is started only when something was moved aside.
        const bool started = !aside.empty() && open(file, HistoryOpen::ReadWrite, why, openNote) &&
                             record_moved_aside(aside, why);
        close();
        mode_ = mode;
        // The command succeeds either way; only the note tells whether a new file was started.
        note = aside.empty() ? std::string()
                             : moved_aside_note(file, aside, started) +
                                   (started ? lost_settings_note() : std::string());
        // Cleared, as the note above has already taken its text and the file is closed.
        lostSettings_ = false;
        return true;
    }
    std::string openNote;
    if (!open(file, HistoryOpen::ReadWrite, error, openNote) ||
        (!aside.empty() && !record_moved_aside(aside, error))) {
        return false;
    }
    // With nothing moved, the note is the one opening gave, which tells of a move of its own if
    // that file was damaged too.
    note = aside.empty() ? openNote : moved_aside_note(file, aside, true) + lost_settings_note();
    return true;
}

// `key` binds ?1 to ?8 for findRecord and nextOccurrence alike, in the order that bind_key in
// add_record uses, and findRecord adds the occurrence as ?9. The insert takes the chained columns
// and then the hash. It does nothing on a clash with the record's unique key, so a record kept
// before makes no change.
bool HistoryDb::prepare_statements(std::string& error) {
    const std::string key = " date = ?1 AND hour = ?2 AND minute = ?3 AND irt_version = ?4 AND"
                            " serial = ?5 AND target_tenths = ?6 AND blackbody_tenths = ?7 AND"
                            " difference_tenths = ?8";
    const std::string insert =
        "INSERT INTO records(" + record_columns_text() + ", hash) VALUES(" +
        placeholders(RECORD_CHAIN_COLUMNS.size() + 1) +
        ") ON CONFLICT(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
        " difference_tenths, occurrence) DO NOTHING";
    // The columns that refinement() reads: at 1, whether the kept record has no raw bytes; at 5,
    // how many refinements it has.
    const std::string kept = "SELECT id, raw IS NULL, target, blackbody, difference,"
                             " (SELECT count(*) FROM refinements WHERE record = records.id)"
                             " FROM records WHERE" +
                             key + " AND occurrence = ?9";
    // The first free occurrence of a key: 1 when none is kept, otherwise one past the highest.
    const std::string next = "SELECT coalesce(max(occurrence), 0) + 1 FROM records WHERE" + key;
    // The pointers from c_str() stay valid while the strings above live, which is longer than the
    // loop below.
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insertRead, "INSERT INTO reads(started, usb_serial, program_version, unit, source)"
                      " VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&findRead, "SELECT id FROM reads WHERE started = ?1 AND unit = ?2 AND source = ?3"},
        {&upsertRecord, insert.c_str()},
        {&findRecord, kept.c_str()},
        {&linkRecord, "INSERT OR IGNORE INTO record_reads(record, read, position)"
                      " VALUES(?1, ?2, ?3)"},
        {&findSameMinute,
         "SELECT id, records.target, records.blackbody, records.difference, refinements.target,"
         " refinements.blackbody, refinements.difference FROM records LEFT JOIN refinements"
         " ON refinements.record = records.id WHERE date = ?1 AND hour = ?2 AND minute = ?3 AND"
         " irt_version = ?4 AND serial = ?5 ORDER BY id"},
        {&nextOccurrence, next.c_str()},
        {&addRefinement, "INSERT INTO refinements(record, event, target, blackbody, difference)"
                         " VALUES(?1, ?2, ?3, ?4, ?5)"},
    };
    for (const auto& [st, sql] : statements) {
        // SQLITE_PREPARE_PERSISTENT marks statements that are kept for the handle's whole life. A
        // failure closes the handle, keeping its fault.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
            error = path + ": " + db_error(db);
            note_failure();
            const HistoryFault found = fault_;
            close();
            fault_ = found;
            return false;
        }
    }
    return true;
}

// Clearing `registered` means each batch registers each serial it keeps at most once through
// register_serial_seen.
bool HistoryDb::begin_batch(std::string& error) {
    // The chain's end and the rule are read under the write lock: another
    // program may have kept records or changed a setting since.
    registered.clear();
    // BEGIN IMMEDIATE takes the write lock now rather than at the first write, so the head and
    // rule read next stay as read until the batch ends.
    if (!exec(db, "BEGIN IMMEDIATE", error) || !load_chain_head(db, head, error) ||
        !load_rule(error)) {
        note_failure();
        error = path + ": " + error;
        rollback();
        return false;
    }
    return true;
}

// The rule from the settings, marked unknown while the file's settings are lost, so that
// judge_into keeps its records not judged. ruleText is the text stored with each verdict.
bool HistoryDb::load_rule(std::string& error) {
    if (!load_rule_from(db, rule_, error)) {
        return false;
    }
    rule_.known = !settings_lost(db);
    ruleText = rule_.known ? rule_text(rule_) : std::string(NOT_JUDGED_RULE);
    return true;
}

// A failed COMMIT is rolled back, so the handle is not left inside the transaction.
bool HistoryDb::commit(std::string& error) {
    if (!exec(db, "COMMIT", error)) {
        note_failure();
        error = path + ": " + error;
        rollback();
        return false;
    }
    return true;
}

// ROLLBACK is sent only inside a transaction, which shows as autocommit being off; its result is
// not checked.
void HistoryDb::rollback() {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// An empty USB serial and a program version of 0 are kept as NULL. Returns the new read's id, or
// -1 on failure with the fault noted.
std::int64_t HistoryDb::add_read(const HistoryRead& read, std::string& error) {
    sqlite3_stmt* st = insertRead;
    bind_text(st, 1, read.started);
    if (read.usbSerial.empty()) {
        sqlite3_bind_null(st, 2);
    } else {
        bind_text(st, 2, read.usbSerial);
    }
    if (read.programVersion == 0) {
        sqlite3_bind_null(st, 3);
    } else {
        sqlite3_bind_int(st, 3, read.programVersion);
    }
    bind_text(st, 4, read.fahrenheit ? "F" : "C");
    bind_text(st, 5, read.source);
    if (!step_done(db, st, error)) {
        note_failure();
        error = path + ": " + error;
        return -1;
    }
    return sqlite3_last_insert_rowid(db);
}

// A read already kept with the same start, unit and source is found and reused. Only when none is
// found is a new one added.
std::int64_t HistoryDb::find_or_add_read(const HistoryRead& read, std::string& error) {
    sqlite3_stmt* st = findRead;
    bind_text(st, 1, read.started);
    bind_text(st, 2, read.fahrenheit ? "F" : "C");
    bind_text(st, 3, read.source);
    const int code = sqlite3_step(st);
    const std::int64_t id = code == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        note_failure();
        error = path + ": " + db_error(db);
        return -1;
    }
    return id >= 0 ? id : add_read(read, error);
}

// Starts from the packed serial and folds in the minute's packed stamp, the version and the three
// tenths one at a time, each with an xor, a multiplication and a shift. Negative tenths pass
// through uint32 first, so -1 is mixed in as 0xFFFFFFFF rather than sign-extended to 64 bits.
std::size_t HistoryDb::KeyHash::operator()(const Key& k) const {
    const auto [date, hour, minute, version, serial, target, blackbody, difference] = k;
    std::uint64_t h = serial;
    for (std::uint64_t v :
         {std::uint64_t{date} << 16 | std::uint64_t{hour} << 8 | minute, std::uint64_t{version},
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(target)),
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(blackbody)),
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(difference))}) {
        h = (h ^ v) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

// Starts counting a new pass for read `readId`, with room reserved for `records` keys.
void HistoryDb::new_pass(std::int64_t readId, std::size_t records) {
    occurrences.clear();
    occurrences.reserve(records);
    fahrenheitOccurrences.clear();
    countsRead = readId;
}

// The record's values as its row holds them, judged by the rule in force.
std::int64_t HistoryDb::insert_record(std::int64_t readId, const NewRecord& record, int occurrence,
                                      const std::string& serial, std::string& error) {
    // The columns in the order they are set below, found once.
    static const std::array<std::size_t, 19> AT = [] {
        std::array<std::size_t, 19> at{};
        std::size_t i = 0;
        for (const char* name : {"id", "seq", "date", "hour", "minute", "irt_version", "serial",
                                 "target_tenths", "blackbody_tenths", "difference_tenths",
                                 "occurrence", "target", "blackbody", "difference", "first_read",
                                 "first_index", "raw", "stamp", "prev"}) {
            at[i++] = record_column(name);
        }
        return at;
    }();
    // The number() and set_bytes() calls below must follow the list in AT one by one, with `next`
    // stepping through it; the seventh call, the serial, goes to AT[6]. The columns outside that
    // list are set by judge_record_into.
    const RecordFields& f = record.fields;
    // One row's values kept from record to record, so that their texts are
    // not made anew for each.
    std::vector<ChainValue>& values = rowValues;
    // The first call makes every value Null. Later calls keep the values and their buffers and
    // overwrite each one.
    values.resize(RECORD_CHAIN_COLUMNS.size());
    std::size_t next = 0;
    auto number = [&](std::int64_t n) { set_number(values[AT[next++]], n); };
    // The id the row will get, one past the last record's, is given explicitly so that the link
    // covers it.
    number(head.lastRecord + 1);
    number(head.seq + 1);
    number(f.date);
    number(f.hour);
    number(f.minute);
    number(f.irtVersion);
    set_bytes(values[AT[next++]], ChainValue::Text, serial);
    number(tenths(f.targetTemp));
    number(tenths(f.blackBodyTemp));
    number(tenths(f.difference));
    number(occurrence);
    number(f.targetTemp);
    number(f.blackBodyTemp);
    number(f.difference);
    number(readId);
    number(record.index);
    if (record.raw) {
        set_bytes(values[AT[next++]], ChainValue::Blob,
                  std::string_view(reinterpret_cast<const char*>(record.raw->data()),
                                   record.raw->size()));
    } else {
        // A record without the meter's raw bytes keeps NULL in this column.
        values[AT[next++]] = ChainValue{};
    }
    number(static_cast<std::int64_t>(f.date) << 16 | f.hour << 8 | f.minute);
    // prev is the chain's end as the batch holds it.
    set_bytes(values[AT[next++]], ChainValue::Text, head.hash);
    judge_record_into(values, record, rule_, ruleText);
    // The link covers every chained value, verdict columns included, so it is made only after
    // judging.
    const std::string link = chain_link(values);
    sqlite3_stmt* st = upsertRecord;
    bind_chain_values(st, 1, values);
    bind_text(st, static_cast<int>(values.size()) + 1, link);
    // A row added is told by the count of changes (no trigger adds rows to
    // records), without the buffer a RETURNING clause fills per statement.
    const int code = sqlite3_step(st);
    // On a record kept before, DO NOTHING ends the step with SQLITE_DONE and no change, which
    // gives id 0.
    const std::int64_t id =
        code == SQLITE_DONE && sqlite3_changes(db) > 0 ? sqlite3_last_insert_rowid(db) : 0;
    sqlite3_reset(st);
    if (code != SQLITE_DONE) {
        note_failure();
        error = path + ": " + db_error(db);
        return -1;
    }
    // Only an added row moves the chain's end. A record kept before leaves head as it was, and its
    // computed link is dropped.
    if (id > 0) {
        head.lastRecord = id;
        head.seq += 1;
        head.hash = link;
    }
    return id;
}

// The kept record a line of a Fahrenheit file stands for: the same minute,
// thermometer and version, and the same texts in Fahrenheit; the n-th such
// line of a pass is the n-th such record. 0 when there is none, -1 on error.
std::int64_t HistoryDb::find_by_fahrenheit_texts(const NewRecord& record, std::string& error) {
    // Counts how many lines with this serial, minute, version and Fahrenheit texts the pass has
    // seen so far. The n-th such line is matched to the n-th kept record of that minute whose
    // values, or its refinement's, give the same texts. With two equal lines and one such record
    // kept, the first line finds it and the second gets 0, becoming a record of its own.
    const RecordFields& f = record.fields;
    const std::string texts = plain_temperature(f.targetTemp, true) + "," +
                              plain_temperature(f.blackBodyTemp, true) + "," +
                              plain_difference(f.difference, true);
    const int nth =
        ++fahrenheitOccurrences[serial_text(f.serial) + "," + std::to_string(check_stamp_of(f)) +
                                "," + std::to_string(f.irtVersion) + "," + texts];
    sqlite3_stmt* st = findSameMinute;
    sqlite3_bind_int(st, 1, f.date);
    sqlite3_bind_int(st, 2, f.hour);
    sqlite3_bind_int(st, 3, f.minute);
    sqlite3_bind_int(st, 4, f.irtVersion);
    bind_text(st, 5, serial_text(f.serial));
    int seen = 0;
    std::int64_t id = 0;
    int code = SQLITE_ROW;
    // The kept values, or the meter's own of a refinement.
    auto texts_at = [st](int first) {
        // Turns three integer columns, starting at `first`, into Fahrenheit texts the same way the
        // line's were made, so kept hundredths and file texts compare as the file shows them.
        return plain_temperature(static_cast<std::uint32_t>(sqlite3_column_int(st, first)), true) +
               "," +
               plain_temperature(static_cast<std::uint32_t>(sqlite3_column_int(st, first + 1)),
                                 true) +
               "," +
               plain_difference(static_cast<std::int16_t>(sqlite3_column_int(st, first + 2)), true);
    };
    // Rows come in id order, and the loop stops at the match. The count above rises even when
    // nothing matches.
    while (id == 0 && (code = sqlite3_step(st)) == SQLITE_ROW) {
        // The LEFT JOIN leaves the refinement's columns NULL for a record that was never refined.
        const bool refined = sqlite3_column_type(st, 4) != SQLITE_NULL;
        if ((texts_at(1) == texts || (refined && texts_at(4) == texts)) && ++seen == nth) {
            id = sqlite3_column_int64(st, 0);
        }
    }
    sqlite3_reset(st);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        note_failure();
        error = path + ": " + db_error(db);
        return -1;
    }
    return id;
}

// A record imported from a file that the meter now gives to the hundredth:
// the kept record stays as it is, and an event names it with both values.
bool HistoryDb::refinement(std::int64_t id, const NewRecord& record, std::string& error) {
    // Steps findRecord as the caller bound it, by key and occurrence. An event is told only when
    // the kept record has no raw bytes and no refinement yet, so each record is refined at most
    // once. Otherwise nothing happens and true is returned.
    sqlite3_stmt* st = findRecord;
    const int code = sqlite3_step(st);
    const bool tell =
        code == SQLITE_ROW && sqlite3_column_int(st, 1) == 1 && sqlite3_column_int(st, 5) == 0;
    const double kept[] = {static_cast<double>(sqlite3_column_int(st, 2)),
                           static_cast<double>(sqlite3_column_int(st, 3)),
                           static_cast<double>(sqlite3_column_int(st, 4))};
    sqlite3_reset(st);
    if (!tell) {
        return true;
    }
    const RecordFields& f = record.fields;
    std::string rawHex;
    // record.raw is set here, as add_record calls this only for a record that has raw bytes.
    for (std::uint8_t b : *record.raw) {
        static const char HEX[] = "0123456789abcdef";
        rawHex.push_back(HEX[b >> 4]);
        rawHex.push_back(HEX[b & 0xF]);
    }
    EventDetails details;
    details.add("record", id)
        .add("kept_target", hundredths_text(kept[0], false))
        .add("kept_blackbody", hundredths_text(kept[1], false))
        .add("kept_difference", hundredths_text(kept[2], false))
        .add("meter_target", hundredths_text(f.targetTemp, false))
        .add("meter_blackbody", hundredths_text(f.blackBodyTemp, false))
        .add("meter_difference", hundredths_text(f.difference, false))
        .add("meter_raw", rawHex)
        .add("meter_verdict",
             verdict_text(
                 judge(f.difference, limit_for(rule_.limits, f.blackBodyTemp), rule_.guard)))
        .add("meter_rule", ruleText)
        .add("read", countsRead);
    // Without its event no refinement row is written, so the row and the event it names are kept
    // together in the batch.
    if (!add_event("refinement", details, error)) {
        return false;
    }
    // The refinement row names the event through head.lastEvent, read right after add_event.
    sqlite3_bind_int64(addRefinement, 1, id);
    sqlite3_bind_int64(addRefinement, 2, head.lastEvent);
    sqlite3_bind_int(addRefinement, 3, f.targetTemp);
    sqlite3_bind_int(addRefinement, 4, f.blackBodyTemp);
    sqlite3_bind_int(addRefinement, 5, f.difference);
    if (!step_done(db, addRefinement, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Occurrences count within a pass: the read named in countedIn, or this read when that is 0. A new
// pass clears the counters. The n-th record of a pass with a given key of tenths gets occurrence
// n, so a read giving two such records keeps two rows. The same read kept again reaches
// occurrences 1 and 2 once more and finds both already kept.
bool HistoryDb::add_record(std::int64_t readId, const NewRecord& record, std::string& error,
                           Kept* kept) {
    const RecordFields& f = record.fields;
    if (const std::int64_t counted = record.countedIn != 0 ? record.countedIn : readId;
        counted != countsRead) {
        occurrences.clear();
        fahrenheitOccurrences.clear();
        countsRead = counted;
    }
    const Key key{f.date,
                  f.hour,
                  f.minute,
                  f.irtVersion,
                  serial_number(f.serial),
                  tenths(f.targetTemp),
                  tenths(f.blackBodyTemp),
                  tenths(f.difference)};
    const std::string serial = serial_text(f.serial);
    // Index 4 stands for the serial, which bind_key binds as text at ?5.
    const int keyValues[] = {f.date,
                             f.hour,
                             f.minute,
                             f.irtVersion,
                             0,
                             tenths(f.targetTemp),
                             tenths(f.blackBodyTemp),
                             tenths(f.difference)};
    auto bind_key = [&](sqlite3_stmt* s) {
        for (int i = 0; i < 8; ++i) {
            if (i == 4) {
                bind_text(s, 5, serial);
            } else {
                sqlite3_bind_int(s, i + 1, keyValues[i]);
            }
        }
    };
    std::int64_t id = 0;
    Kept outcome = Kept::Already;
    // A line of a Fahrenheit file is matched by its texts, not its tenths. A line that matches
    // none is kept at the first free occurrence of its key.
    if (record.fahrenheitTexts) {
        id = find_by_fahrenheit_texts(record, error);
        if (id == 0) {
            // A record of its own: the first free place among equal keys.
            bind_key(nextOccurrence);
            const int code = sqlite3_step(nextOccurrence);
            const int occurrence = code == SQLITE_ROW ? sqlite3_column_int(nextOccurrence, 0) : 0;
            sqlite3_reset(nextOccurrence);
            // A failed step gives 0, since the query itself never returns less than 1.
            if (occurrence <= 0) {
                note_failure();
                error = path + ": " + db_error(db);
                return false;
            }
            id = insert_record(readId, record, occurrence, serial, error);
            outcome = Kept::New;
        }
    } else {
        // The key's count within this pass is its occurrence.
        const int occurrence = ++occurrences[key];
        id = insert_record(readId, record, occurrence, serial, error);
        outcome = id > 0 ? Kept::New : Kept::Already;
        // 0 means the insert changed nothing, so a row with this key and occurrence is already
        // kept.
        if (id == 0) {
            // Kept before: found by its key.
            bind_key(findRecord);
            sqlite3_bind_int(findRecord, 9, occurrence);
            const int code = sqlite3_step(findRecord);
            id = code == SQLITE_ROW ? sqlite3_column_int64(findRecord, 0) : -1;
            sqlite3_reset(findRecord);
            if (id < 0) {
                note_failure();
                error = path + ": " + db_error(db);
                return false;
            }
            // With the meter's raw bytes at hand, a kept record that lacks them may be refined.
            // findRecord is bound again for refinement() to step.
            if (record.raw) {
                bind_key(findRecord);
                sqlite3_bind_int(findRecord, 9, occurrence);
                if (!refinement(id, record, error)) {
                    return false;
                }
            }
        }
    }
    if (id <= 0) {
        return false; // error set
    }
    // The first record of a serial in a batch registers that serial; later ones are skipped
    // through `registered`.
    if (registered.insert(serial).second &&
        !register_serial_seen(db, head, serial, "a check kept in the history", error)) {
        error = path + ": " + error;
        return false;
    }
    // INSERT OR IGNORE: a record already linked to this read keeps its first position.
    sqlite3_bind_int64(linkRecord, 1, id);
    sqlite3_bind_int64(linkRecord, 2, readId);
    sqlite3_bind_int64(linkRecord, 3, record.index);
    if (!step_done(db, linkRecord, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    if (kept != nullptr) {
        *kept = outcome;
    }
    return true;
}

// Events go into the chain only inside a batch, where head was loaded under the write lock.
bool HistoryDb::add_event(const std::string& kind, const EventDetails& details,
                          std::string& error) {
    if (db == nullptr || sqlite3_get_autocommit(db) != 0) {
        error = path + ": an event is added within a batch only"; // a slip of the caller
        return false;
    }
    if (!append_event(db, head, KX2740_PROGRAM_VERSION, kind, details, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool HistoryDb::add_read_event(std::int64_t readId, const HistoryRead& read,
                               const KeptCounts& counts, bool complete, std::string& error) {
    EventDetails details;
    details.add("read", readId)
        .add("source", read.source)
        .add("started", read.started)
        .add("unit", read.fahrenheit ? "F" : "C")
        .add("usb_serial", read.usbSerial)
        .add("new", static_cast<std::int64_t>(counts.added))
        .add("already_kept", static_cast<std::int64_t>(counts.already))
        .add("complete", complete);
    // What verify rebuilds the read's rows from: its program, and which
    // records it gave at which positions.
    std::string links;
    long count = 0;
    // The digest of the read's links is taken after its records are linked, so it covers all of
    // them.
    if (!read_links_digest(db, readId, links, count, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    details.add("program_version", static_cast<std::int64_t>(read.programVersion))
        .add("links_sha256", links);
    return add_event("read", details, error);
}

// Checks the value alone, then whether it is unchanged, then against the other settings and the
// limits. Only then does it write the row and a setting event, and reload the rule so that records
// kept later in the batch are judged by it. add_event below needs a batch to be open.
bool HistoryDb::set_setting(const std::string& key, const std::string& value,
                            const std::string& origin, bool& changed, std::string& error,
                            const std::string& reason) {
    changed = false;
    if (const std::string problem = setting_problem(key, value); !problem.empty()) {
        error = problem;
        return false;
    }
    Settings settings;
    if (!read_settings(db, settings, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    const std::string old = setting_value(settings, key);
    // Without settings a limit is set even to the value the table shows.
    if (old == value && (rule_.known || (key != "tolerance" && key != "guard-band"))) {
        return true;
    }
    if (const std::string problem = settings_problem(settings, key, value); !problem.empty()) {
        error = problem;
        return false;
    }
    if (const std::string problem = limits_problem(settings, key, value); !problem.empty()) {
        error = problem;
        return false;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)", -1,
                           &st, nullptr) != SQLITE_OK) {
        note_failure();
        error = path + ": " + db_error(db);
        return false;
    }
    bind_text(st, 1, key);
    bind_text(st, 2, value);
    const bool ok = step_done(db, st, error);
    if (!ok) {
        note_failure();
    }
    sqlite3_finalize(st);
    EventDetails details;
    details.add("key", key).add("old", old).add("new", value).add("origin", origin);
    if (!reason.empty()) {
        details.add("reason", reason);
    }
    // The event is added only when the row was written. The message gets the file's name unless it
    // already starts with it.
    if (!ok || !add_event("setting", details, error) || !load_rule(error)) {
        error = error.starts_with(path) ? error : path + ": " + error;
        return false;
    }
    changed = true;
    return true;
}

// Keeps one read and its records in one batch, so a failure anywhere rolls back everything, and
// `counts` may then cover only part of the records. An empty `ended` adds no read event; otherwise
// its value becomes the event's `complete`.
std::int64_t add_read_again(HistoryDb& db, const HistoryRead& read,
                            const std::vector<NewRecord>& records, KeptCounts& counts,
                            std::string& error, std::optional<bool> ended) {
    counts = {};
    if (!db.begin_batch(error)) {
        return -1;
    }
    const std::int64_t id = db.add_read(read, error);
    bool ok = id >= 0;
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
        Kept kept = Kept::New;
        ok = db.add_record(id, records[i], error, &kept);
        counts.count(kept);
    }
    if (ok && ended) {
        ok = db.add_read_event(id, read, counts, *ended, error);
    }
    if (!ok) {
        db.rollback();
        return -1;
    }
    return db.commit(error) ? id : -1;
}

// Noted in `registered` so that a record of this serial later in the batch does not register it
// again.
bool HistoryDb::set_thermometer(const ThermometerEntry& entry, const std::string& origin,
                                int& changes, std::string& error) {
    if (db == nullptr || sqlite3_get_autocommit(db) != 0) {
        error = path + ": a register entry is written within a batch only"; // a slip of the caller
        return false;
    }
    if (!write_register_entry(db, head, entry, origin, changes, error)) {
        error = path + ": " + error;
        return false;
    }
    registered.insert(entry.serial);
    return true;
}

// Makes the folder private before opening. A final full stop of its problem text is dropped, as
// the other errors of this file end without one.
bool open_history_for_writing(HistoryDb& db, const std::string& file, std::string& error,
                              std::string& note) {
    files::FolderProblem problem;
    if (!files::make_private_folder(files::folder_of(file), problem)) {
        error = files::folder_problem_text(problem);
        if (error.ends_with('.')) {
            error.pop_back();
        }
        return false;
    }
    return db.open(file, HistoryOpen::ReadWrite, error, note);
}

// A missing folder lets the lookup go on; a folder that exists but fails the checks is refused
// with its reason.
bool open_history_for_reading(HistoryDb& db, const std::string& file, std::string& error,
                              HistoryOpen mode) {
    // A planted folder is named before anything is looked up in it: its
    // missing file is no "no history yet".
    files::Folder folder;
    files::FolderProblem problem;
    if (!files::open_private_folder(files::folder_of(file), false, folder, problem) &&
        !problem.missing) {
        error = "the folder " + problem.folder + " cannot be trusted: " + problem.reason;
        return false;
    }
    struct stat st {};
    // No file gives false with an empty error, which means no history yet. Any other lstat failure
    // goes on to open, which names it.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
        error.clear();
        return false;
    }
    std::string note;
    // A request to read and write is opened as ReadOnly here; ReadCurrent and ReadOnly pass
    // through as given.
    return db.open(file, mode == HistoryOpen::ReadWrite ? HistoryOpen::ReadOnly : mode, error,
                   note);
}
