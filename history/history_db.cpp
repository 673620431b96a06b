#include "history_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_time.h"
#include "full_disk.h"
#include "private_files.h"
#include "record_rows.h"

namespace {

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
};
static_assert(sizeof MIGRATIONS / sizeof MIGRATIONS[0] == HISTORY_SCHEMA_VERSION);

std::string db_error(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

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
    const int primary = code & 0xFF;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
        return HistoryFault::Damaged;
    }
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && files::disk_is_full(systemErrno))) {
        return HistoryFault::Full;
    }
    return HistoryFault::Other;
}

HistoryFault fault_of(sqlite3* db) {
    return db ? fault_of(sqlite3_extended_errcode(db), sqlite3_system_errno(db))
              : HistoryFault::Other;
}

// The file made ours alone: created 0600 where missing, refused when it is
// a link, not a plain file or someone else's. `st` is what it is.
bool prepare_file(const std::string& file, bool create, struct stat& st, std::string& error) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) {
        error = errno == ELOOP ? file + " is a symbolic link"
                               : "cannot open " + file + " (" + std::strerror(errno) + ")";
        return false;
    }
    bool ok = false;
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

constexpr int MAX_ASIDE_TRIES = 100;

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
    const files::Placed moved = files::try_numbered_names(
        file + ".damaged-" + stamp_for_name(), "", MAX_ASIDE_TRIES,
        [&](const std::string& name) { return files::place_name(AT_FDCWD, file, AT_FDCWD, name); },
        aside, files::Numbering::Dashed);
    switch (moved) {
    case files::Placed::Yes:
        for (const char* suffix : {"-wal", "-shm"}) {
            files::place_name(AT_FDCWD, file + suffix, AT_FDCWD, aside + suffix);
        }
        return aside;
    case files::Placed::Failed:
        error = "cannot move the damaged " + file + " aside (" + std::strerror(errno) + ")";
        return {};
    case files::Placed::Taken:
        break;
    }
    error = "no free name to move the damaged " + file + " to";
    return {};
}

std::string moved_aside_note(const std::string& file, const std::string& aside, bool started) {
    return "The history " + file + " was damaged: it was moved to " + aside +
           (started ? " and a new one started." : "; the next read starts a new one.");
}

// Temperatures in the key: tenths of a degree Celsius, cut off as the CSV
// shows them.
int tenths(int hundredths) {
    return hundredths / 10;
}

std::uint64_t serial_number(const std::array<std::uint8_t, REC_SERIAL_LEN>& serial) {
    std::uint64_t n = 0;
    for (std::uint8_t b : serial) {
        n = n << 8 | b;
    }
    return n;
}

std::string serial_text(const std::array<std::uint8_t, REC_SERIAL_LEN>& serial) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : serial) {
        text.push_back(HEX[b >> 4]);
        text.push_back(HEX[b & 0xF]);
    }
    return text;
}

void bind_text(sqlite3_stmt* st, int at, const std::string& text) {
    sqlite3_bind_text(st, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

bool step_done(sqlite3* db, sqlite3_stmt* st, std::string& error) {
    const int code = sqlite3_step(st);
    sqlite3_reset(st);
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        error = db_error(db);
        return false;
    }
    return true;
}

} // namespace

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
    return base + "/KX-2740 Memory Reader";
}

std::string history_time_now() {
    return local_time_text(std::time(nullptr), HISTORY_TIME_FORMAT);
}

RawRecord raw_record(ReplyView reply) {
    RawRecord raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = reply[REC_OFF_DATE + i];
    }
    return raw;
}

bool migrate_history(sqlite3* db, int version, std::string& error, HistoryFault* fault) {
    int code = SQLITE_OK;
    int current = user_version(db, code);
    if (current < 0) {
        error = db_error(db);
        return false;
    }
    if (current > HISTORY_SCHEMA_VERSION) {
        error = "it was written by a newer version of the reader (schema " +
                std::to_string(current) + ")";
        return false;
    }
    while (current < version) {
        // Each step and its version number in one transaction.
        const std::string step = std::string("BEGIN IMMEDIATE;") + MIGRATIONS[current] +
                                 "PRAGMA user_version = " + std::to_string(current + 1) +
                                 ";COMMIT;";
        if (!exec(db, step.c_str(), error)) {
            error = "cannot bring the schema to version " + std::to_string(current + 1) + " (" +
                    db_error(db) + ")";
            if (fault != nullptr) {
                *fault = fault_of(db);
            }
            std::string unused;
            exec(db, "ROLLBACK", unused);
            return false;
        }
        current += 1;
    }
    return true;
}

HistoryDb::~HistoryDb() {
    close();
}

void HistoryDb::close() {
    for (sqlite3_stmt** st : {&insertRead, &findRead, &upsertRecord, &findRecord, &linkRecord}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    occurrences.clear();
    countsRead = -1;
    fault_ = HistoryFault::Other;
}

void HistoryDb::note_failure() {
    fault_ = fault_of(db);
}

bool HistoryDb::open(const std::string& file, HistoryOpen mode, std::string& error,
                     std::string& note) {
    close();
    path = file;
    mode_ = mode;
    const bool writer = mode == HistoryOpen::ReadWrite;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fault_ = HistoryFault::Other;
        struct stat st {};
        if (!prepare_file(file, writer, st, error)) {
            return false;
        }
        device_ = st.st_dev;
        inode_ = st.st_ino;
        int code = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
        if (code == SQLITE_OK) {
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, HISTORY_BUSY_TIMEOUT_MS);
            const int version = user_version(db, code);
            if (version >= 0) {
                // A file that only looks like a database is found out here.
                code = sqlite3_exec(db,
                                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                    "PRAGMA cache_size=-16384;"
                                    "SELECT count(*) FROM sqlite_schema;",
                                    nullptr, nullptr, nullptr);
                if (code == SQLITE_OK &&
                    migrate_history(db, HISTORY_SCHEMA_VERSION, error, &fault_)) {
                    return prepare_statements(error);
                }
            }
        }
        if (code != SQLITE_OK) {
            fault_ = fault_of(code, sqlite3_system_errno(db));
        }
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
        const std::string aside = move_aside(file, error);
        if (aside.empty()) {
            return false;
        }
        note = moved_aside_note(file, aside, true);
    }
    return false;
}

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
    if (::lstat(file.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        aside = move_aside(file, error);
        if (aside.empty()) {
            return false;
        }
    }
    if (mode == HistoryOpen::ReadOnly) {
        note = aside.empty() ? std::string() : moved_aside_note(file, aside, false);
        return true;
    }
    std::string openNote;
    if (!open(file, HistoryOpen::ReadWrite, error, openNote)) {
        return false;
    }
    note = aside.empty() ? openNote : moved_aside_note(file, aside, true);
    return true;
}

bool HistoryDb::prepare_statements(std::string& error) {
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insertRead, "INSERT INTO reads(started, usb_serial, program_version, unit, source)"
                      " VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&findRead, "SELECT id FROM reads WHERE started = ?1 AND unit = ?2 AND source = ?3"},
        {&upsertRecord,
         "INSERT INTO records(date, hour, minute, irt_version, serial, target_tenths,"
         " blackbody_tenths, difference_tenths, occurrence, target, blackbody, difference,"
         " first_read, first_index, raw, stamp)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"
         " ON CONFLICT(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
         " difference_tenths, occurrence) DO UPDATE SET target = excluded.target,"
         " blackbody = excluded.blackbody, difference = excluded.difference, raw = excluded.raw"
         " WHERE records.raw IS NULL AND excluded.raw IS NOT NULL RETURNING id"},
        {&findRecord, "SELECT id FROM records WHERE date = ?1 AND hour = ?2 AND minute = ?3 AND"
                      " irt_version = ?4 AND serial = ?5 AND target_tenths = ?6 AND"
                      " blackbody_tenths = ?7 AND difference_tenths = ?8 AND occurrence = ?9"},
        {&linkRecord, "INSERT OR IGNORE INTO record_reads(record, read, position)"
                      " VALUES(?1, ?2, ?3)"},
    };
    for (const auto& [st, sql] : statements) {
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

bool HistoryDb::begin_batch(std::string& error) {
    if (!exec(db, "BEGIN IMMEDIATE", error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool HistoryDb::commit(std::string& error) {
    if (!exec(db, "COMMIT", error)) {
        note_failure();
        error = path + ": " + error;
        rollback();
        return false;
    }
    return true;
}

void HistoryDb::rollback() {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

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

void HistoryDb::new_pass(std::int64_t readId) {
    occurrences.clear();
    countsRead = readId;
}

bool HistoryDb::add_record(std::int64_t readId, const NewRecord& record, std::string& error) {
    const RecordFields& f = record.fields;
    if (readId != countsRead) {
        occurrences.clear();
        countsRead = readId;
    }
    const Key key{f.date,
                  f.hour,
                  f.minute,
                  f.irtVersion,
                  serial_number(f.serial),
                  tenths(f.targetTemp),
                  tenths(f.blackBodyTemp),
                  tenths(f.difference)};
    const int occurrence = ++occurrences[key];
    const std::string serial = serial_text(f.serial);
    sqlite3_stmt* st = upsertRecord;
    const int keyValues[] = {f.date,
                             f.hour,
                             f.minute,
                             f.irtVersion,
                             0,
                             tenths(f.targetTemp),
                             tenths(f.blackBodyTemp),
                             tenths(f.difference),
                             occurrence};
    auto bind_key = [&](sqlite3_stmt* s) {
        for (int i = 0; i < 9; ++i) {
            if (i == 4) {
                bind_text(s, 5, serial);
            } else {
                sqlite3_bind_int(s, i + 1, keyValues[i]);
            }
        }
    };
    bind_key(st);
    sqlite3_bind_int(st, 10, f.targetTemp);
    sqlite3_bind_int(st, 11, f.blackBodyTemp);
    sqlite3_bind_int(st, 12, f.difference);
    sqlite3_bind_int64(st, 13, readId);
    sqlite3_bind_int64(st, 14, record.index);
    if (record.raw) {
        sqlite3_bind_blob(st, 15, record.raw->data(), static_cast<int>(record.raw->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(st, 15);
    }
    sqlite3_bind_int64(st, 16, static_cast<std::int64_t>(f.date) << 16 | f.hour << 8 | f.minute);
    // A new record (or one the meter now gives exactly) returns its id; a
    // record kept already is looked up.
    int code = sqlite3_step(st);
    std::int64_t id = code == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    while (code == SQLITE_ROW) {
        code = sqlite3_step(st);
    }
    sqlite3_reset(st);
    if (code != SQLITE_DONE) {
        note_failure();
        error = path + ": " + db_error(db);
        return false;
    }
    if (id < 0) {
        bind_key(findRecord);
        code = sqlite3_step(findRecord);
        id = code == SQLITE_ROW ? sqlite3_column_int64(findRecord, 0) : -1;
        sqlite3_reset(findRecord);
    }
    if (id < 0) {
        note_failure();
        error = path + ": " + db_error(db);
        return false;
    }
    sqlite3_bind_int64(linkRecord, 1, id);
    sqlite3_bind_int64(linkRecord, 2, readId);
    sqlite3_bind_int64(linkRecord, 3, record.index);
    if (!step_done(db, linkRecord, error)) {
        note_failure();
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::int64_t add_read_again(HistoryDb& db, const HistoryRead& read,
                            const std::vector<NewRecord>& records, std::string& error) {
    if (!db.begin_batch(error)) {
        return -1;
    }
    const std::int64_t id = db.add_read(read, error);
    bool ok = id >= 0;
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
        ok = db.add_record(id, records[i], error);
    }
    if (!ok) {
        db.rollback();
        return -1;
    }
    return db.commit(error) ? id : -1;
}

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

bool open_history_for_reading(HistoryDb& db, const std::string& file, std::string& error) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
        error.clear();
        return false;
    }
    if (const std::string problem = files::private_folder_problem(files::folder_of(file));
        !problem.empty()) {
        error = "the folder of " + file + " cannot be trusted: " + problem;
        return false;
    }
    std::string note;
    return db.open(file, HistoryOpen::ReadOnly, error, note);
}
