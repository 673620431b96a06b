// The history of every thermometer check the reader has seen: one SQLite
// file (history.sqlite3 in the data folder) that keeps each record once,
// whichever reads it came in, and what those reads were.
//
// A record is the same record when all its fields are equal at the
// precision the read archive's CSV keeps (temperatures in tenths of a
// degree Celsius, cut off), and it is the same occurrence among such equal
// records within its read: two equal checks in one memory are two records;
// the same memory read twice gives each record once. A record read from
// the meter keeps the meter's own hundredths; one imported from a CSV keeps
// the tenths of the file until the meter gives it again.
//
// What is kept is never changed: each record carries the verdict decided
// when it was first kept (the limit that applied, the guard band, the rule
// and the program's version), and records and events form one chain of
// links (history_audit.h). Triggers refuse UPDATE and DELETE on both.
//
// The file is opened in WAL mode with a busy timeout, written through
// prepared statements only, and its schema carries a version
// (PRAGMA user_version) that opening brings up to date. A file that is not
// a database, or is found damaged by opening or by any later statement, is
// moved aside under a new name, never written over, and a new one started.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "history/history_audit.h"
#include "history/history_limits.h"
#include "history/history_register.h"
#include "history/history_settings.h"
#include "protocol/frames.h"
#include "protocol/record.h"

struct sqlite3;
struct sqlite3_stmt;

inline constexpr int HISTORY_SCHEMA_VERSION = 5;
inline constexpr const char* HISTORY_FILE_NAME = "history.sqlite3";
inline constexpr int HISTORY_BUSY_TIMEOUT_MS = 2000;

// The data folder the window keeps reads/ and the history in:
// $XDG_DATA_HOME/KX-2740 Memory Reader, else ~/.local/share/KX-2740 Memory
// Reader (where Qt's application data location is). Empty without a home.
// The window and kx2740 both take it from here.
std::string default_data_folder();
// --demo, in either program: the data folder is then the demo/ folder in
// it, so that a simulated meter's archive and history stay apart from a
// real meter's. Set at start, before a file of the folder is opened.
void use_demo_data_folder(bool demo);

// One read, as the history remembers it.
struct HistoryRead {
    std::string started;     // local time, "2026-12-16T14:03:22"
    std::string usbSerial;   // the meter's USB serial string; empty: unknown
    int programVersion = 0;  // 0: unknown (an imported file)
    bool fahrenheit = false; // the unit the read was shown in
    std::string source;      // "window", "kx2740", "import <file name>"
};

// The local time now as HistoryRead::started has it.
std::string history_time_now();
// How the history writes a local time: "2026-12-16T14:03:22".
inline constexpr const char* HISTORY_TIME_FORMAT = "%Y-%m-%dT%H:%M:%S";

// Record bytes as the reply carries them (reply bytes 2..27).
using RawRecord = std::array<std::uint8_t, 26>;
RawRecord raw_record(ReplyView reply);

// What a file's texts allow of a record it shows to the tenth, cut off:
// the difference of largest magnitude and the blackbody temperatures
// (hundredths of a degree Celsius) whose texts are the file's.
struct FilePrecision {
    std::int32_t worstDifference = 0;
    std::uint32_t blackbodyLow = 0;
    std::uint32_t blackbodyHigh = 0;
};

// A record's verdict as another history kept it (from its export).
struct KeptVerdict {
    std::int64_t limit = 0; // hundredths of a degree Celsius
    std::int64_t guard = 0;
    std::string rule;
    std::string verdict;
    bool fixedAtCheck = true; // false: decided when an older file was brought up to date
};

// One record to add: its fields, and the meter's bytes when it came from
// the meter (precise); without them the temperatures are tenths from a CSV.
struct NewRecord {
    std::uint32_t index = 0; // 0-based in its read
    RecordFields fields;
    std::optional<RawRecord> raw;
    // From a file in Fahrenheit: the same record as a kept one that shows
    // the same texts in Fahrenheit.
    bool fahrenheitTexts = false;
    // From a file's tenths: the verdict is decided on the worst case the
    // texts allow (the largest |difference|, the smallest limit), and its
    // rule says so (IMPORT_PRECISION_NOTE).
    std::optional<FilePrecision> precision = std::nullopt;
    // From another history's export: its kept verdict, taken as it is.
    std::optional<KeptVerdict> keptVerdict = std::nullopt;
    // The read equal records are counted in (0: the record's own); an
    // export's records, of many reads, are counted across the file.
    std::int64_t countedIn = 0;
};

// What add_record() found: a record new to the history, or one kept before.
enum class Kept { New, Already };
struct KeptCounts {
    long added = 0;
    long already = 0;
    void count(Kept k) { (k == Kept::New ? added : already) += 1; }
};

// ReadCurrent opens only a file whose schema is up to date: an older one is
// left as it is (older() then tells), for a caller that must not wait on a
// migration.
enum class HistoryOpen { ReadWrite, ReadOnly, ReadCurrent };

// What a statement that failed found: the file damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB), no room on the disk (SQLITE_FULL, or a write refused for
// want of room), or something else.
enum class HistoryFault { Other, Damaged, Full };

class HistoryDb {
  public:
    HistoryDb() = default;
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Opens (ReadWrite: creates, 0600, in a folder that must be private)
    // and brings the schema up to date. On false, `error` says why. A
    // damaged file is moved aside first: `note` then names both files, and
    // an event of the new file names where it went.
    bool open(const std::string& file, HistoryOpen mode, std::string& error, std::string& note);
    bool is_open() const { return db != nullptr; }
    // The last open() with ReadCurrent found an older schema.
    bool older() const { return older_; }
    void close();
    const std::string& file() const { return path; }

    // A read and its records, in one transaction or several: begin_batch()
    // and commit() around any number of add_record() calls.
    bool begin_batch(std::string& error);
    bool commit(std::string& error);
    void rollback();
    std::int64_t add_read(const HistoryRead& read, std::string& error); // -1 on error
    // The read of an imported file, found again when the same file is
    // imported once more.
    std::int64_t find_or_add_read(const HistoryRead& read, std::string& error);
    // A record already kept is only linked to the read; one imported before
    // that the meter now gives to the hundredth is not changed: an event
    // names it with both values (once).
    bool add_record(std::int64_t readId, const NewRecord& record, std::string& error,
                    Kept* kept = nullptr);
    // Counts equal records afresh for `readId` (a file imported again),
    // with room for about `records` of them.
    void new_pass(std::int64_t readId, std::size_t records = 0);

    // Within a batch: one event at the end of the chain.
    bool add_event(const std::string& kind, const EventDetails& details, std::string& error);
    // The event of a read whose records are in: its id, the counts, the
    // meter's USB serial, whether it ran to its end.
    bool add_read_event(std::int64_t readId, const HistoryRead& read, const KeptCounts& counts,
                        bool complete, std::string& error);
    // Within a batch: a setting changed, as an event (key, old, new, where
    // the change came from and, when given, why). `changed` is false when
    // it held that value already. A bad value (or one that would leave the
    // guard band at or above a limit, limits_problem()) is refused with the
    // fault in `error`.
    bool set_setting(const std::string& key, const std::string& value, const std::string& origin,
                     bool& changed, std::string& error, const std::string& reason = {});
    // Within a batch: the register's entry of entry.serial made `entry`,
    // each change an event (history_register.h); `changes` counts them.
    bool set_thermometer(const ThermometerEntry& entry, const std::string& origin, int& changes,
                         std::string& error);
    // The rule new records are judged by (read at begin_batch()).
    const Rule& rule() const { return rule_; }
    // The chain's end as the batch found it (read at begin_batch(), moved on
    // by each row added).
    const ChainHead& chain_head() const { return head; }

    sqlite3* handle() const { return db; }

    // What the statement that failed last found: one of open(), of the
    // calls above, or a query on handle() after note_failure(); close()
    // forgets it.
    HistoryFault fault() const { return fault_; }
    void note_failure();
    // The file was found damaged after it was opened: it is closed and moved
    // aside under a name of its own, the way open() moves a file it finds
    // damaged, and, when it was opened for writing, a new one is opened in
    // its place (the batch begun on the old one is gone: the caller adds
    // the read again), and an event there names where the old one went. A
    // file that is no longer the one opened (another program moved it
    // already) is left alone. `note` names both files. False with `error`
    // when the file could not be moved or no new one opened; the
    // connection is then closed.
    bool recover_from_damage(std::string& note, std::string& error);

  private:
    bool prepare_statements(std::string& error);
    // The event of a file started in place of a damaged one: where it went.
    bool record_moved_aside(const std::string& aside, std::string& error);
    bool take_over(const RecoveredFacts& facts, std::string& error);
    // Once after a file was started with no settings recovered: the
    // sentence that says so, for the note; "" otherwise.
    std::string lost_settings_note();
    bool lostSettings_ = false;
    bool load_rule(std::string& error);
    std::int64_t insert_record(std::int64_t readId, const NewRecord& record, int occurrence,
                               const std::string& serial, std::string& error);
    std::int64_t find_by_fahrenheit_texts(const NewRecord& record, std::string& error);
    bool refinement(std::int64_t id, const NewRecord& record, std::string& error);
    sqlite3* db = nullptr;
    std::string path;
    bool older_ = false;
    HistoryOpen mode_ = HistoryOpen::ReadWrite;
    HistoryFault fault_ = HistoryFault::Other;
    // The opened file, to know it again by.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    sqlite3_stmt* insertRead = nullptr;
    sqlite3_stmt* findRead = nullptr;
    sqlite3_stmt* upsertRecord = nullptr;
    sqlite3_stmt* findRecord = nullptr;
    sqlite3_stmt* linkRecord = nullptr;
    sqlite3_stmt* findSameMinute = nullptr;
    sqlite3_stmt* nextOccurrence = nullptr;
    sqlite3_stmt* addRefinement = nullptr;
    ChainHead head;
    Rule rule_;
    std::string ruleText; // rule_text(rule_)
    std::vector<ChainValue> rowValues; // insert_record()'s row, kept for the next
    // Per read: how many equal records it has had so far.
    using Key = std::tuple<std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint64_t,
                           int, int, int>;
    std::int64_t countsRead = -1;
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    std::unordered_map<Key, int, KeyHash> occurrences;
    // The same for records from a Fahrenheit file, by their texts.
    std::map<std::string, int> fahrenheitOccurrences;
    // The serials of this batch the register knows.
    std::set<std::string> registered;
};

// After recover_from_damage(): a read begun on the damaged file and its
// records so far added to the new one and committed, `counts` as the new
// file found them. A read that had ended (`ended`: whether it ran to its
// end) gets its event there too. Returns the read's new id, -1 with `error`.
std::int64_t add_read_again(HistoryDb& db, const HistoryRead& read,
                            const std::vector<NewRecord>& records, KeptCounts& counts,
                            std::string& error, std::optional<bool> ended = std::nullopt);

// The history file in its folder: the folder created (0700) where missing
// and refused when it is a link, someone else's or writable by others, as
// the read archive's; then the file opened for writing.
bool open_history_for_writing(HistoryDb& db, const std::string& file, std::string& error,
                              std::string& note);
// For reading: false with an empty `error` when there is no file yet. With
// ReadCurrent, also false with an empty `error` for a file of an older
// schema (db.older()), which is not brought up to date here.
bool open_history_for_reading(HistoryDb& db, const std::string& file, std::string& error,
                              HistoryOpen mode = HistoryOpen::ReadOnly);

// Runs the schema steps up to `version` on an open connection (tests build
// an older file with it). False with `error` (and `fault`, when given) on a
// failure.
bool migrate_history(sqlite3* db, int version, std::string& error, HistoryFault* fault = nullptr);
