// kx2740 history verify as an auditor uses it: every table the program
// reads is checked, rows moved, removed or added with their links made
// again are named, the chain head anchors the chain outside the file, and
// no certificate or report is issued from a history that does not verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <sqlite3.h>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "history/history_audit.h"
#include "history/history_db.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests the tool's history verify command, and its refusal to issue documents or sync, against a
// real SQLite history file edited behind the tool's back. SetUp builds one history per test: a
// simulated meter's four checks are read, settings and thermometer register changes are made, a
// certificate is issued and memory is cleared. The file is then checkpointed and its bytes are
// kept in `pristine`. Each case calls restore, edits the file with plain SQLite through exec,
// relink, relink_all, shift_seq and the trigger helpers, closes it, and only then runs the tool in
// process and checks the exit status and the first output line. relink_all walks both tables in
// seq order so that each row's prev holds the link of the row before it, which makes a changed
// chain agree with itself again.
const char* const ONE = "AB00000000000001";
const char* const TWO = "AB00000000000002";

// Builds one simulated check on day `day` of March 2024, with a target of 3700 and the black body
// set to target minus difference, so that difference -31 gives 3731. The serial's last byte alone
// tells thermometers apart, matching the last digits of ONE and TWO.
sim::Record check(std::uint8_t serialLast, int day, std::int16_t difference) {
    sim::Record r;
    r.date = sim::pack_date(2024, 3, day);
    r.hour = 14;
    r.minute = 30;
    r.targetTemp = 3700;
    r.blackBodyTemp = static_cast<std::uint16_t>(3700 - difference);
    r.difference = difference;
    r.serial = {0xAB, 0, 0, 0, 0, 0, 0, serialLast};
    r.irtVersion = 0x0102;
    return r;
}

// Runs a command through the shell with stderr merged into stdout and reads the output in
// 4096-byte chunks until fread returns 0. If popen fails, the result is empty, so the callers'
// text matchers fail instead of the test crashing; the exit status is dropped.
std::string shell(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

// If there is no newline, find returns npos and substr returns the whole text.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A row's chained values as SQLite keeps them.
std::vector<ChainValue> chain_values(sqlite3* db, const std::string& table, std::int64_t id) {
    // Any table name other than "records" gets the event columns.
    const std::vector<const char*>& columns =
        table == "records" ? RECORD_CHAIN_COLUMNS : EVENT_CHAIN_COLUMNS;
    // The columns are joined in the vector's order, so the values come back in the order
    // chain_link is given them.
    std::string list;
    for (const char* c : columns) {
        list += (list.empty() ? "" : ", ") + std::string(c);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT " + list + " FROM " + table + " WHERE id = ?1").c_str(), -1,
                       &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    std::vector<ChainValue> values;
    // Only the first row is read; an id with no row gives an empty vector.
    if (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // Each SQLite storage class becomes a ChainValue. NULL becomes a default-constructed
            // value, a blob keeps its exact byte length, and text and floats both go through
            // column_text.
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                values.push_back(ChainValue::of(sqlite3_column_int64(st, i)));
                break;
            case SQLITE_NULL:
                values.emplace_back();
                break;
            case SQLITE_BLOB:
                values.push_back(ChainValue::of_blob(
                    std::string(static_cast<const char*>(sqlite3_column_blob(st, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
                break;
            default:
                values.push_back(ChainValue::of_text(column_text(st, i)));
            }
        }
    }
    sqlite3_finalize(st);
    return values;
}

// Runs one or more statements. A failure is a nonfatal expectation that reports the SQL and
// SQLite's message, so the case goes on.
void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

// Returns the first column of the first row, or -1 when there is no row. An aggregate such as max
// over no rows yields one NULL row, which reads as 0.
std::int64_t number(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

// A row's own link made anew from its values: the row is consistent in itself.
void relink(sqlite3* db, const std::string& table, std::int64_t id) {
    // The link is computed from the row's chain columns as they are stored now and written into
    // hash. Neighbours are left alone, so the next row's prev may no longer equal this link.
    const std::string link = chain_link(chain_values(db, table, id));
    exec(db, "UPDATE " + table + " SET hash = '" + link + "' WHERE id = " + std::to_string(id));
}

// Every link made anew in the chain's order, each row following the one
// before: the 40-line script someone who knows the rule could write.
void relink_all(sqlite3* db) {
    // All places are collected and the statement is finalized before any UPDATE runs, so the walk
    // is not disturbed by its own writes.
    std::vector<std::pair<std::string, std::int64_t>> rows;
    sqlite3_stmt* st = nullptr;
    // Sorted by seq, then by table name descending, so a records row comes before an events row if
    // two rows ever share a place.
    sqlite3_prepare_v2(db,
                       "SELECT 'records', id, seq FROM records UNION ALL"
                       " SELECT 'events', id, seq FROM events ORDER BY 3, 1 DESC",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back(column_text(st, 0), sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    // The first row in the chain gets an empty prev. Each later row gets the link just computed
    // for the row before it: seq 1 gets '', seq 2 gets link(seq 1), and so on.
    std::string prev;
    for (const auto& [table, id] : rows) {
        exec(db, "UPDATE " + table + " SET prev = '" + prev + "' WHERE id = " + std::to_string(id));
        relink(db, table, id);
        prev = chain_link(chain_values(db, table, id));
    }
}

// Places in the chain from `from` on moved by `by` (one at a time, so that
// no place is taken twice on the way).
void shift_seq(sqlite3* db, std::int64_t from, int by) {
    // The highest place in either table; the loop below runs up to or down from it.
    const std::int64_t last = number(db, "SELECT max(seq) FROM (SELECT seq FROM records UNION ALL"
                                         " SELECT seq FROM events)");
    // Moving up starts at the last place and walks down to `from`, and moving down starts at
    // `from` and walks up, so each row moves into a place already emptied. With places 5 to 8 and
    // by +1, the moves are 8→9, 7→8, 6→7, 5→6.
    for (std::int64_t s = by > 0 ? last : from; by > 0 ? s >= from : s <= last;
         s += by > 0 ? -1 : 1) {
        // A place belongs to a row in either table, so both are updated for each place.
        for (const char* table : {"records", "events"}) {
            exec(db, std::string("UPDATE ") + table + " SET seq = " + std::to_string(s + by) +
                         " WHERE seq = " + std::to_string(s));
        }
    }
}

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative
        // values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The triggers DROP_TRIGGERS took away, made again as the schema makes them.
void make_triggers_again(sqlite3* db) {
    // A fresh in-memory database is migrated to the current schema and its trigger SQL is replayed
    // on `db`, so the remade triggers are exactly what the schema makes. An ASSERT failure returns
    // from this function early.
    sqlite3* fresh = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &fresh), SQLITE_OK);
    std::string error;
    ASSERT_TRUE(migrate_history(fresh, HISTORY_SCHEMA_VERSION, error)) << error;
    sqlite3_stmt* st = nullptr;
    // Only the four triggers in DROP_TRIGGERS are remade; any other trigger a case drops stays
    // dropped.
    sqlite3_prepare_v2(fresh,
                       "SELECT sql FROM sqlite_master WHERE name IN ('records_never_changed',"
                       " 'records_never_removed', 'events_never_changed', 'events_never_removed')",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        exec(db, column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(fresh);
}

class VerifyTool : public ::testing::Test {
  protected:
    // Order matters here: the device is released and the simulator reset before plugging, and both
    // XDG variables are set before the first run so that everything the tool writes lands under
    // `top`.
    void SetUp() override {
        release_device();
        sim::reset();
        stopSignal = 0;
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the directory's name.
        char tmpl[] = "/tmp/kx2740-verify-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        const char* old = std::getenv("XDG_DATA_HOME");
        // The old XDG_DATA_HOME is kept for TearDown. XDG_CONFIG_HOME is not kept, and TearDown
        // unsets it.
        oldXdg = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
        // The path that open_raw and restore use directly. It must match where the tool keeps its
        // history, since sqlite3_open would otherwise create a new, empty file.
        file = top / "share" / "KX-2740 Memory Reader" / "history.sqlite3";
        // Thermometer 1 passes, then fails by 0.01 at 0.3; thermometer 2 twice.
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        // Four records: ONE passing on day 4, two identical checks of TWO on day 4, and ONE on day
        // 9. All four are kept, as the intact test's count of 4 shows.
        m.records = {check(1, 4, 30), check(2, 4, -12), check(2, 4, -12), check(1, 9, -31)};
        sim::plug(m);
        // Each step must succeed: a half-built history would make every later finding meaningless.
        ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
        ASSERT_EQ(run({"config", "lab.name", "North Lab"}).status, EXIT_DONE);
        ASSERT_EQ(run({"config", "lab.address", "1 Main Street"}).status, EXIT_DONE);
        ASSERT_EQ(run({"config", "reference.id", "BB-7"}).status, EXIT_DONE);
        ASSERT_EQ(run({"thermometers", "set", TWO, "--interval", "30"}).status, EXIT_DONE);
        ASSERT_EQ(run({"thermometers", "set", TWO, "--location", "Ward 3"}).status, EXIT_DONE);
        // This certificate takes document number 1, which later cases expect to find as the
        // documents' sequence.
        const Result made =
            run({"history", "certificate", "--serial", ONE, "-o", (top / "c.pdf").string()});
        ASSERT_EQ(made.status, EXIT_DONE) << made.err;
        ASSERT_EQ(run({"clear", "--yes", "--quiet"}).status, EXIT_DONE);
        sqlite3* db = open_raw();
        // TRUNCATE moves the WAL into the main file and empties it, so the bytes copied into
        // `pristine` hold the whole history on their own.
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
        pristine = contents(file);
    }
    void TearDown() override {
        release_device();
        sim::reset();
        if (oldXdg) {
            ::setenv("XDG_DATA_HOME", oldXdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(top);
    }

    using Result = ToolRun;
    // Runs the tool in this process and returns its status and its captured stdout and stderr.
    static Result run(const std::vector<std::string>& args) { return run_kx2740_in_memory(args); }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The fixture's history as it was made, ready to be changed again.
    void restore() {
        // The -wal and -shm files are removed first, so that no journal left by the previous case
        // is read together with the restored bytes.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::remove(file.string() + suffix);
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << pristine;
    }

    // Opens the file with plain SQLite, outside the tool, so only its triggers stand in the way of
    // edits. The caller closes the handle.
    sqlite3* open_raw() const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        return db;
    }

    // What verify prints of the head: "seq:link".
    std::string head() const {
        // Computes the head independently of the tool: the highest place across both tables, then
        // the hash of the row at that place. If no row is found, the link part is empty.
        sqlite3* db = open_raw();
        const std::int64_t seq = number(db, "SELECT max(seq) FROM (SELECT seq FROM records"
                                            " UNION ALL SELECT seq FROM events)");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT hash FROM records WHERE seq = ?1 UNION ALL"
                           " SELECT hash FROM events WHERE seq = ?1",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, seq);
        const std::string link = sqlite3_step(st) == SQLITE_ROW ? column_text(st, 0) : "";
        sqlite3_finalize(st);
        sqlite3_close(db);
        return std::to_string(seq) + ":" + link;
    }

    fs::path top;
    fs::path file;
    std::string pristine;
    std::optional<std::string> oldXdg;
};

// These guard records and events against UPDATE and DELETE, so they must be dropped before those
// tables are edited directly.
const std::string DROP_TRIGGERS = "DROP TRIGGER records_never_changed;"
                                  "DROP TRIGGER records_never_removed;"
                                  "DROP TRIGGER events_never_changed;"
                                  "DROP TRIGGER events_never_removed;";

TEST_F(VerifyTool, AnIntactHistoryShowsItsHeadInTextAndJson) {
    const std::string anchor = head();
    const std::string seq = anchor.substr(0, anchor.find(':'));
    const std::string link = anchor.substr(anchor.find(':') + 1);
    // A full link is 64 characters, the same length the Keywords pattern further down expects.
    ASSERT_EQ(link.size(), 64u);
    const Result text = run({"history", "verify"});
    EXPECT_EQ(text.status, EXIT_DONE) << text.out;
    // The whole text output is compared, so any extra line, such as a "not checked" note, would
    // fail this test.
    EXPECT_EQ(text.out, "4 records and 11 events, chain intact\nchain head: seq " + seq +
                            ", link " + link + "\n");
    const Result json = run({"history", "verify", "-f", "json"});
    EXPECT_EQ(json.status, EXIT_DONE);
    EXPECT_EQ(json.out, "{\"records\":4,\"events\":11,\"head\":{\"seq\":" + seq +
                            ",\"link\":\"" + link +
                            "\"},\"findings\":[],\"more\":0,\"unchecked\":[]}\n");
}

// Each table the program reads changed behind its back, the way the sqlite3
// shell would: verify names the row and what differs, with status 7.
TEST_F(VerifyTool, EveryTableOutsideTheChainIsComparedWithTheChainedRows) {
    // `row` must start the first line and `says` must appear somewhere in it.
    struct Case {
        const char* what;
        std::string sql;
        std::string row;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the tolerance changed", "UPDATE settings SET value = '1.0' WHERE key = 'tolerance'",
         "setting tolerance", "it is '1.0', but the events set '0.3'"},
        {"the lab's name changed", "UPDATE settings SET value = 'South Lab' WHERE key = 'lab.name'",
         "setting lab.name", "but the events set 'North Lab'"},
        {"a setting added", "INSERT INTO settings VALUES('report.prefix', 'X-')",
         "setting report.prefix", "no event set it"},
        {"a setting removed", "DELETE FROM settings WHERE key = 'lab.name'", "setting lab.name",
         "it is missing"},
        {"a read's start changed",
         "DROP TRIGGER reads_never_changed;"
         "UPDATE reads SET started = '2020-01-01T00:00:00'",
         "read 1", "its start is '2020-01-01T00:00:00'"},
        {"a read's source changed",
         "DROP TRIGGER reads_never_changed; UPDATE reads SET source = 'window'", "read 1",
         "its source is 'window'"},
        {"a read added", "INSERT INTO reads VALUES(7, '2024-01-01T00:00:00', NULL, 2, 'C', 'x')",
         "read 7", "no event and no kept record tells of it"},
        {"a record's first read removed", "DELETE FROM record_reads WHERE record = 2", "record 2",
         "record_reads lacks its first read (read 1, position 1)"},
        {"a record's position moved", "UPDATE record_reads SET position = 9 WHERE record = 3",
         "record 3", "record_reads lacks its first read"},
        {"a link to no read", "INSERT INTO record_reads VALUES(1, 99, 0)",
         "record_reads of record 1 in read 99", "names a record or read that is not kept"},
        {"a certificate's subject changed",
         "DROP TRIGGER documents_never_changed;"
         "UPDATE documents SET subject = 'AB00000000000002'",
         "document 1", "of 'AB00000000000002', but event"},
        {"a number given again",
         "DROP TRIGGER documents_never_removed; DELETE FROM documents;"
         "UPDATE sqlite_sequence SET seq = 0 WHERE name = 'documents'",
         "event", "the document number it tells of (000001) is missing"},
        {"the documents' sequence set back", "UPDATE sqlite_sequence SET seq = 0",
         "the documents' sequence", "below the last number 1"},
        {"a trigger dropped", "DROP TRIGGER records_never_changed",
         "trigger records_never_changed", "it is missing"},
        {"a trigger changed",
         "DROP TRIGGER reads_never_changed; CREATE TRIGGER reads_never_changed BEFORE UPDATE ON"
         " reads BEGIN SELECT 1; END",
         "trigger reads_never_changed", "it is not the one the schema makes"},
        {"a trigger added",
         "CREATE TRIGGER judged AFTER INSERT ON records BEGIN SELECT 1; END", "trigger judged",
         "the schema makes no such trigger"},
    };
    // Each case starts from the pristine file, so edits never accumulate from one case to the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        sqlite3* db = open_raw();
        exec(db, c.sql);
        sqlite3_close(db);
        const Result verified = run({"history", "verify"});
        // Text and JSON are both checked, and the JSON's first finding must name the same row.
        EXPECT_EQ(verified.status, EXIT_CHAIN_BROKEN) << verified.out << verified.err;
        EXPECT_THAT(first_line(verified.out), StartsWith(c.row));
        EXPECT_THAT(first_line(verified.out), HasSubstr(c.says));
        // The head is printed even when a finding is reported.
        EXPECT_THAT(verified.out, HasSubstr("\nchain head: seq "));
        const Result json = run({"history", "verify", "-f", "json"});
        EXPECT_EQ(json.status, EXIT_CHAIN_BROKEN);
        EXPECT_THAT(json.out, HasSubstr("\"findings\":[{\"row\":\"" + c.row));
    }
}

// The bytes "fail" on the page of the index the queries read turned into
// "pass": the table and its chain are untouched, SQLite's own check finds it,
// and no certificate is issued from that file.
TEST_F(VerifyTool, AnEditedIndexPageIsFoundAndStopsACertificate) {
    sqlite3* db = open_raw();
    // SQLite numbers pages from 1, so page n starts at byte (n-1)×page_size; root 5 with 4096-byte
    // pages starts at 16384.
    const std::int64_t root =
        number(db, "SELECT rootpage FROM sqlite_master WHERE name = 'records_by_serial'");
    const std::int64_t pageSize = number(db, "PRAGMA page_size");
    sqlite3_close(db);
    ASSERT_GT(root, 0);
    std::string bytes = pristine;
    const std::size_t start = static_cast<std::size_t>((root - 1) * pageSize);
    // The first "fail" at or after the page's start must lie inside that page, or the ASSERT stops
    // the test before anything is written.
    const std::size_t at = bytes.find("fail", start);
    ASSERT_LT(at, start + static_cast<std::size_t>(pageSize));
    // The replacement has the same length, so no other byte in the file moves.
    bytes.replace(at, 4, "pass");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // What the queries show: every check passed.
    EXPECT_THAT(run({"history", "records", "-f", "csv"}).out, Not(HasSubstr(",fail,")));

    const Result verified = run({"history", "verify"});
    EXPECT_EQ(verified.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(first_line(verified.out),
                testing::MatchesRegex("the file does not match: SQLite's integrity check: .*"
                                      "index records_by_serial.*"));
    const fs::path pdf = top / "broken.pdf";
    const Result refused = run({"history", "certificate", "--serial", ONE, "-o", pdf.string()});
    EXPECT_EQ(refused.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(refused.err, HasSubstr("certificate not issued: the history does not verify (the "
                                       "file: SQLite's integrity check:"));
    EXPECT_FALSE(fs::exists(pdf));
    // Nor does the sync send anything from it: it stops before it connects.
    ASSERT_EQ(run({"config", "server.service", "host=127.0.0.1 port=1 connect_timeout=5"}).status,
              EXIT_DONE);
    const Result synced = run({"history", "sync"});
    EXPECT_EQ(synced.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(synced.err, HasSubstr("nothing sent: the history does not verify (the file: "
                                      "SQLite's integrity check:"));
}

// Rows removed, swapped or added, each row consistent in itself: only its
// own link made again, or every link after it too. Whatever the table,
// verify exits 7 naming the first row out of order.
TEST_F(VerifyTool, RowsRemovedSwappedOrAddedWithTheirLinksMadeAgainAreNamed) {
    // Edit changes a column, Remove deletes row 2, Swap trades rows 2 and 3, Add copies row 2. Own
    // remakes only the touched rows' links, while All remakes the whole chain.
    enum class Change { Edit, Remove, Swap, Add };
    enum class Links { Own, All };
    struct Case {
        const char* table;
        Change change;
        Links links;
    };
    std::vector<Case> cases;
    // Seven cases per table, fourteen in all: Edit only with Own, and the other three changes with
    // both kinds of links.
    for (const char* table : {"records", "events"}) {
        // A row changed with every link after it made again is the
        // recomputed chain: only a head given back finds it (below).
        cases.push_back({table, Change::Edit, Links::Own});
        for (Change change : {Change::Remove, Change::Swap, Change::Add}) {
            for (Links links : {Links::Own, Links::All}) {
                cases.push_back({table, change, links});
            }
        }
    }
    for (const Case& c : cases) {
        const std::string table = c.table;
        const std::string kind = table == "records" ? "record " : "event ";
        SCOPED_TRACE(table + (c.change == Change::Edit     ? " changed"
                              : c.change == Change::Remove ? " removed"
                              : c.change == Change::Swap ? " swapped"
                                                         : " added") +
                     (c.links == Links::Own ? ", own links" : ", every link after"));
        restore();
        sqlite3* db = open_raw();
        // The triggers stay dropped for the rest of the case; the tool is expected to name the
        // changed row first.
        exec(db, DROP_TRIGGERS);
        // The table's second row: neither the first nor the last.
        const std::int64_t id = 2;
        const std::int64_t seq =
            number(db, "SELECT seq FROM " + table + " WHERE id = " + std::to_string(id));
        std::string expected;
        // The row that holds a place in the chain.
        const auto at = [&](std::int64_t place) {
            const std::string where = " WHERE seq = " + std::to_string(place);
            return number(db, "SELECT count(*) FROM records" + where) > 0
                       ? "record " + std::to_string(number(db, "SELECT id FROM records" + where))
                       : "event " + std::to_string(number(db, "SELECT id FROM events" + where));
        };
        if (c.change == Change::Edit) {
            // A verdict made another, an account too, and the row's
            // own link made again: the row after it no longer follows it.
            exec(db, table == "records"
                         ? "UPDATE records SET verdict = 'conditional' WHERE id = 2"
                         : "UPDATE events SET account = 'someone' WHERE id = 2");
            // Only row 2 is relinked, so the next row's prev still holds row 2's old link and that
            // next row is the one named.
            relink(db, table, 2);
            expected = at(seq + 1);
        } else if (c.change == Change::Remove) {
            exec(db, "DELETE FROM " + table + " WHERE id = 2");
            if (c.links == Links::All) {
                // The places after the gap are closed up and every link is remade, so no link
                // breaks; the test still expects row 3 of the same table, the id after the removed
                // one, to be named.
                shift_seq(db, seq + 1, -1);
                relink_all(db);
                expected = kind + "3";
            } else {
                // The row that took the next place names the gap.
                expected = at(seq + 1);
            }
        } else if (c.change == Change::Swap) {
            // Rows 2 and 3 trade places in the chain.
            const std::int64_t other =
                number(db, "SELECT seq FROM " + table + " WHERE id = 3");
            // Row 2 is parked at -1 so that no place is held twice during the trade. The temp
            // table keeps both old prev values, and 5 - id maps id 2 to 3 and 3 to 2, so each row
            // takes the other's prev.
            exec(db, "UPDATE " + table + " SET seq = -1 WHERE id = 2;"
                     "UPDATE " + table + " SET seq = " + std::to_string(seq) + " WHERE id = 3;"
                     "UPDATE " + table + " SET seq = " + std::to_string(other) + " WHERE id = 2;"
                     "CREATE TEMP TABLE p AS SELECT id, prev FROM " + table + " WHERE id IN (2, 3);"
                     "UPDATE " + table + " SET prev = (SELECT prev FROM p WHERE p.id = 5 - " +
                     table + ".id) WHERE id IN (2, 3)");
            if (c.links == Links::All) {
                relink_all(db);
            } else {
                relink(db, table, 2);
                relink(db, table, 3);
            }
            // After the swap row 3 holds the earlier place, so it is the first row whose id is out
            // of order.
            expected = kind + "3";
        } else {
            // A copy of row 2 kept as a new row at row 2's place.
            const std::int64_t fresh = number(db, "SELECT max(id) + 1 FROM " + table);
            exec(db, "CREATE TEMP TABLE dup AS SELECT * FROM " + table + " WHERE id = 2;"
                     "UPDATE dup SET id = " + std::to_string(fresh) + ";");
            if (table == "records") {
                exec(db, "UPDATE dup SET occurrence = 9"); // not the same record twice
            }
            if (c.links == Links::All) {
                // Every place from row 2's onward moves up one, and the copy takes row 2's old
                // place, just before the original row.
                shift_seq(db, seq, 1);
                exec(db, "UPDATE dup SET seq = " + std::to_string(seq));
                exec(db, "INSERT INTO " + table + " SELECT * FROM dup");
                relink_all(db);
            } else {
                // At a place the other table holds, following the row before.
                const std::string otherTable = table == "records" ? "events" : "records";
                // The copy takes the first place after row 2's that the other table holds, so two
                // rows now share that place, and its prev is set to the link of the row at the
                // place before.
                const std::int64_t place = number(
                    db, "SELECT min(seq) FROM " + otherTable + " WHERE seq > " +
                            std::to_string(seq));
                exec(db, "UPDATE dup SET seq = " + std::to_string(place) +
                             ", prev = (SELECT hash FROM records WHERE seq = " +
                             std::to_string(place - 1) +
                             " UNION ALL SELECT hash FROM events WHERE seq = " +
                             std::to_string(place - 1) + ")");
                exec(db, "INSERT INTO " + table + " SELECT * FROM dup");
                relink(db, table, fresh);
            }
            expected = kind + std::to_string(fresh);
        }
        sqlite3_close(db);
        const Result verified = run({"history", "verify"});
        EXPECT_EQ(verified.status, EXIT_CHAIN_BROKEN) << verified.out;
        EXPECT_THAT(first_line(verified.out), StartsWith(expected + " does not match: "))
            << verified.out;
    }
}

// The register's versions alike: one removed, two swapped, one added that
// no event of the register tells of.
TEST_F(VerifyTool, RegisterVersionsRemovedSwappedOrAddedAreNamed) {
    sqlite3* db = open_raw();
    // The id of the event that made TWO's version 2, which is named when that version goes
    // missing.
    const std::int64_t second = number(
        db, "SELECT event FROM thermometers WHERE serial = 'AB00000000000002' AND version = 2");
    sqlite3_close(db);
    struct Case {
        const char* what;
        const char* sql;
        std::string row;
        const char* says;
        std::string also = ""; // a later finding
    };
    // Ties every version of ONE to the first event of the given kind, an event that is not a
    // register event.
    auto tied_to = [&](const std::string& kind) {
        return "UPDATE thermometers SET event = (SELECT min(id) FROM events WHERE kind = '" +
               kind + "') WHERE serial = 'AB00000000000001'";
    };
    const std::string readTie = tied_to("read");
    const std::string settingTie = tied_to("setting");
    // The tied-to event is named first; this later line shows ONE's version 1 is also reported as
    // having no event.
    const std::string orphan =
        "thermometer AB00000000000001 version 1 does not match: no event tells of it";
    const std::vector<Case> cases = {
        {"a version tied to a read event", readTie.c_str(), "event 2",
         "the register entry it tells of is missing", orphan},
        {"a version tied to a setting event", settingTie.c_str(), "event 2",
         "the register entry it tells of is missing", orphan},
        {"a middle version removed",
         "DELETE FROM thermometers WHERE serial = 'AB00000000000002' AND version = 2",
         "event " + std::to_string(second), "the register entry it tells of is missing"},
        {"two versions swapped",
         "UPDATE thermometers SET version = -2 WHERE serial = 'AB00000000000002' AND version = 2;"
         "UPDATE thermometers SET version = 2 WHERE serial = 'AB00000000000002' AND version = 3;"
         "UPDATE thermometers SET version = 3 WHERE serial = 'AB00000000000002' AND version = -2",
         "thermometer AB00000000000002 version 3", "does not match event"},
        {"a version added",
         "INSERT INTO thermometers SELECT serial, 4, model, 'Ward 9', owner, interval_days,"
         " status, note, origin, (SELECT id FROM events WHERE kind = 'clear') FROM thermometers"
         " WHERE serial = 'AB00000000000002' AND version = 3",
         "thermometer AB00000000000002 version 4", "no event tells of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        db = open_raw();
        exec(db, std::string("DROP TRIGGER thermometers_never_changed;"
                             "DROP TRIGGER thermometers_never_removed;") +
                     c.sql);
        sqlite3_close(db);
        const Result verified = run({"history", "verify"});
        EXPECT_EQ(verified.status, EXIT_CHAIN_BROKEN);
        EXPECT_THAT(first_line(verified.out), StartsWith(c.row + " does not match: "));
        EXPECT_THAT(first_line(verified.out), HasSubstr(c.says));
        // When `also` is empty, HasSubstr matches any output, so only the cases that set it check
        // a later finding.
        EXPECT_THAT(verified.out, HasSubstr(c.also));
    }
}

// The head a document printed, given back: the chain must still pass
// through it. A cut tail and a recomputed chain verify on their own, but
// not through the head.
TEST_F(VerifyTool, TheHeadGivenBackCatchesACutTailAndARecomputedChain) {
    const std::string anchor = head();
    const std::string seq = anchor.substr(0, anchor.find(':'));
    const std::string link = anchor.substr(anchor.find(':') + 1);
    struct Case {
        const char* what;
        std::string sql; // the change; "relink" after it: every link made again
        bool relink;
        std::string head;
        int status;
        std::string says;
    };
    // A 16-digit link that the cases expect to differ from the real head.
    const std::string wrong = "0123456789abcdef";
    // The accepted heads show that a link prefix of at least 16 digits matches in either case,
    // while the refused list below shows that 15 digits is too short.
    const std::vector<Case> cases = {
        {"the head as printed", "", false, anchor, EXIT_DONE, "chain intact, through the head"},
        {"its first 16 digits", "", false, seq + ":" + link.substr(0, 16), EXIT_DONE,
         "chain intact"},
        {"upper case", "", false, seq + ":" + upper(link.substr(0, 20)), EXIT_DONE,
         "chain intact"},
        {"another link", "", false, seq + ":" + wrong, EXIT_CHAIN_BROKEN,
         "its link is " + link.substr(0, 16)},
        {"a tail cut",
         DROP_TRIGGERS + "DELETE FROM events WHERE id = (SELECT max(id) FROM events)", false,
         anchor, EXIT_CHAIN_BROKEN, "the chain ends at seq "},
        {"a failed check made a pass and the chain made again",
         DROP_TRIGGERS + "UPDATE records SET verdict = 'pass' WHERE verdict = 'fail'", true,
         anchor, EXIT_CHAIN_BROKEN, "the chain was made again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        // Only the changed cases touch the file. Their triggers are remade, so the file matches
        // the schema and plain verify must pass.
        if (!c.sql.empty()) {
            sqlite3* db = open_raw();
            exec(db, c.sql);
            if (c.relink) {
                relink_all(db);
            }
            make_triggers_again(db);
            sqlite3_close(db);
            // Without the head, nothing in the file tells.
            EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE) << run({"history", "verify"}).out;
        }
        const Result verified = run({"history", "verify", "--head", c.head});
        EXPECT_EQ(verified.status, c.status) << verified.out;
        EXPECT_THAT(verified.out, HasSubstr(c.says));
    }
    // Refused: 15 digits, no colon, an empty seq, 65 digits, and place 0. Each exits with a usage
    // status and names --head.
    for (const std::string& bad : {seq + ":" + link.substr(0, 15), std::string("abc"),
                                   ":" + link, seq + ":" + link + "0", "0:" + link}) {
        const Result refused = run({"history", "verify", "--head", bad});
        EXPECT_EQ(refused.status, EXIT_USAGE) << bad;
        EXPECT_THAT(refused.err, HasSubstr("--head")) << bad;
    }
    // --head is taken only by verify; another history command refuses it as a usage error.
    EXPECT_EQ(run({"history", "records", "--head", anchor}).status, EXIT_USAGE);
}

// Each document prints the head it was issued from and keeps the whole
// link in its Keywords; the chain passes through it afterwards.
TEST_F(VerifyTool, DocumentsCarryTheHeadTheyWereIssuedFrom) {
    for (const std::string what : {"certificate", "report"}) {
        SCOPED_TRACE(what);
        // The head is read anew before each document, since the certificate issued first can
        // change it before the report.
        const std::string anchor = head();
        const fs::path pdf = top / (what + ".pdf");
        const Result made =
            what == "certificate"
                ? run({"history", "certificate", "--serial", ONE, "-o", pdf.string()})
                : run({"history", "report", "--read", "1", "-o", pdf.string()});
        ASSERT_EQ(made.status, EXIT_DONE) << made.err;
        const std::string seq = anchor.substr(0, anchor.find(':'));
        const std::string link = anchor.substr(anchor.find(':') + 1);
        // PDFTOTEXT and PDFINFO are paths the build supplies; the file name is quoted for the
        // shell.
        const std::string text = shell(std::string(PDFTOTEXT) + " '" + pdf.string() + "' -");
        EXPECT_THAT(text, HasSubstr("History chain head"));
        EXPECT_THAT(text, HasSubstr("seq " + seq + ", link " + link.substr(0, 16)));
        // The printed link is exactly 16 digits: the first 17 must not appear.
        EXPECT_THAT(text, Not(HasSubstr(link.substr(0, 17))));
        const std::string info = shell(std::string(PDFINFO) + " '" + pdf.string() + "'");
        std::smatch m;
        // Keywords must hold the whole 64-digit lowercase link, and it must equal the head read
        // just before issuing.
        const std::regex keywords("Keywords: +chain-head ([0-9]+:[0-9a-f]{64})");
        ASSERT_TRUE(std::regex_search(info, m, keywords)) << info;
        EXPECT_EQ(m[1].str(), anchor);
        EXPECT_EQ(run({"history", "verify", "--head", m[1].str()}).status, EXIT_DONE);
    }
}

// No number is taken and no file written from a history that does not
// verify: status 7 naming the first finding.
TEST_F(VerifyTool, NoDocumentIsIssuedFromAHistoryThatDoesNotVerify) {
    sqlite3* db = open_raw();
    // settings is edited without dropping any trigger, so these changes go through as they are.
    exec(db, "UPDATE settings SET value = '1.0' WHERE key = 'tolerance'");
    const std::int64_t events = number(db, "SELECT count(*) FROM events");
    sqlite3_close(db);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history", "certificate", "--serial", ONE},
          std::vector<std::string>{"history", "report", "--read", "1"}}) {
        std::vector<std::string> full = args;
        // Both commands write to the same path, so the file must be absent after each refusal.
        full.insert(full.end(), {"-o", (top / "refused.pdf").string()});
        const Result refused = run(full);
        EXPECT_EQ(refused.status, EXIT_CHAIN_BROKEN) << args[1];
        EXPECT_THAT(refused.err,
                    HasSubstr(args[1] + " not issued: the history does not verify (setting "
                                        "tolerance: it is '1.0', but the events set '0.3'"));
        EXPECT_FALSE(fs::exists(top / "refused.pdf"));
    }
    db = open_raw();
    // A refused document adds no event, and the documents' sequence is still 1, the number taken
    // in SetUp.
    EXPECT_EQ(number(db, "SELECT count(*) FROM events"), events);
    EXPECT_EQ(number(db, "SELECT seq FROM sqlite_sequence WHERE name = 'documents'"), 1);
    sqlite3_close(db);
}

// A history kept by the version before this one: its events lack the facts
// added since (the read's records, an import's start, a document's
// sequence). It verifies, and verify says what it could not check.
TEST_F(VerifyTool, AHistoryOfTheVersionBeforeVerifiesAndSaysWhatCannotBeChecked) {
    sqlite3* db = open_raw();
    // The facts a newer version adds are removed from read and certificate events, and then the
    // links and triggers are remade so that the chain and schema pass on their own.
    exec(db, DROP_TRIGGERS +
                 "UPDATE events SET details = json_remove(details, '$.links_sha256',"
                 " '$.program_version', '$.sequence', '$.head_seq', '$.head_link')"
                 " WHERE kind IN ('read', 'certificate')");
    relink_all(db);
    make_triggers_again(db);
    sqlite3_close(db);
    const Result verified = run({"history", "verify"});
    EXPECT_EQ(verified.status, EXIT_DONE) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr("chain intact\nnot checked: 1 read was kept by an older "
                                        "version whose event counts its records"));
    // What its events do count still holds it.
    db = open_raw();
    // Record 2 is moved from read 1 to a new read 2, which changes the records read 1 holds while
    // leaving each event intact; the older read event's count of records must still catch this.
    exec(db, "DELETE FROM record_reads WHERE record = 2 AND read = 1;"
             "INSERT INTO reads VALUES(2, '2024-01-01T00:00:00', NULL, 2, 'C', 'x');"
             "INSERT INTO record_reads VALUES(2, 2, 1)");
    sqlite3_close(db);
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_CHAIN_BROKEN);
}

} // namespace
