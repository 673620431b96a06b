// The history file: each record kept once whatever the reads, the schema
// brought up to date, a damaged or foreign file never written over, the
// verdict per thermometer, the import of older CSVs and the window's writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "history/history_audit.h"
#include "history/history_db.h"
#include "history/history_documents.h"
#include "history/history_import.h"
#include "history/history_limits.h"
#include "history/history_query.h"
#include "history/history_recorder.h"
#include "history/history_settings.h"
#include "history/history_verify.h"
#include "protocol/record_rows.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

RecordFields check(std::uint8_t serialLast, int day, int minute, std::int16_t difference,
                   std::uint16_t target = 3657) {
    RecordFields f;
    f.date = pack_date(2024, 3, day);
    f.hour = 9;
    f.minute = static_cast<std::uint8_t>(minute);
    f.targetTemp = target;
    f.blackBodyTemp = static_cast<std::uint16_t>(target - difference);
    f.difference = difference;
    f.serial = {0, 0, 0, 0, 0, 0, 0x12, serialLast};
    f.irtVersion = 0x0102;
    return f;
}

long count(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class History : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx-history-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        file = (top / "data" / HISTORY_FILE_NAME).string();
        // The window's own settings of this test, none at first.
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        stop_history();
        set_history_file({});
        take_history_message();
        std::string why;
        std::string cause;
        std::uint64_t read = 0;
        take_history_failure(why, cause, read);
        fs::permissions(top, fs::perms::owner_all);
        fs::remove_all(top);
    }

    // One read of `records` through the database as the writer does it.
    void add_read(HistoryDb& db, const std::vector<RecordFields>& records,
                  const std::string& source = "window") {
        std::string error;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        HistoryRead read;
        read.started = history_time_now();
        read.programVersion = 2;
        read.source = source;
        const std::int64_t id = db.add_read(read, error);
        ASSERT_GE(id, 0) << error;
        KeptCounts counts;
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ReplyFrame reply = encode_record_reply(records[i]);
            Kept kept = Kept::New;
            ASSERT_TRUE(db.add_record(id, {i, records[i], raw_record(reply)}, error, &kept))
                << error;
            counts.count(kept);
        }
        ASSERT_TRUE(db.add_read_event(id, read, counts, true, error)) << error;
        ASSERT_TRUE(db.commit(error)) << error;
    }

    void set(HistoryDb& db, const std::string& key, const std::string& value) {
        std::string error;
        bool changed = false;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        ASSERT_TRUE(db.set_setting(key, value, "a test", changed, error)) << error;
        ASSERT_TRUE(changed);
        ASSERT_TRUE(db.commit(error)) << error;
    }

    static std::vector<AuditEvent> events(HistoryDb& db) {
        std::vector<AuditEvent> out;
        std::string error;
        EXPECT_TRUE(audit_events(db.handle(), "", out, error)) << error;
        return out;
    }

    static std::vector<KeptRecord> kept(HistoryDb& db, const HistoryFilter& filter = {}) {
        std::vector<KeptRecord> out;
        std::string error;
        EXPECT_TRUE(history_each_record(
            db.handle(), filter,
            [&](KeptRecord&& r) {
                out.push_back(std::move(r));
                return true;
            },
            error))
            << error;
        return out;
    }

    static ChainCheck verified(HistoryDb& db) {
        ChainCheck check;
        std::string error;
        EXPECT_TRUE(verify_chain(db.handle(), check, error)) << error;
        return check;
    }

    void write_csv(const fs::path& csv, const std::vector<RecordFields>& memory, bool fahrenheit) {
        std::ofstream out(csv, std::ios::binary);
        out << csv_header(fahrenheit);
        for (std::uint32_t i = 0; i < memory.size(); ++i) {
            out << csv_line(i, encode_record_reply(memory[i]), fahrenheit);
        }
    }

    void open(HistoryDb& db) {
        std::string error;
        std::string note;
        ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
        EXPECT_THAT(note, IsEmpty());
    }

    std::vector<std::string> csv_records(HistoryDb& db, bool fahrenheit = false) {
        std::vector<KeptRecord> kept;
        std::string error;
        EXPECT_TRUE(history_each_record(
            db.handle(), HistoryFilter{},
            [&](KeptRecord&& r) {
                kept.push_back(std::move(r));
                return true;
            },
            error))
            << error;
        std::vector<std::string> lines;
        for (const KeptRecord& r : kept) {
            const std::string line = history_csv_line(r, fahrenheit);
            std::size_t at = 0;
            for (int i = 0; i < 8; ++i) {
                at = line.find(',', at) + 1;
            }
            lines.push_back(line.substr(0, at - 1)); // the read's columns only
        }
        return lines;
    }

    fs::path top;
    std::string file;
};

TEST_F(History, TheSameMemoryReadTwiceKeepsEachRecordOnceAndTwoEqualChecksBoth) {
    HistoryDb db;
    open(db);
    const std::vector<RecordFields> memory = {check(1, 4, 10, 20), check(1, 4, 10, 20),
                                              check(2, 5, 11, -45)};
    add_read(db, memory);
    add_read(db, memory);
    // A later read before a clear: the old records and one new one.
    std::vector<RecordFields> later = memory;
    later.push_back(check(2, 6, 12, 10));
    add_read(db, later);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 4);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads"), 3);
    // Each record remembers every read it came in.
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM record_reads"), 3 + 3 + 4);
    EXPECT_THAT(csv_records(db),
                ElementsAre("1,2024-03-04,09:10,0x0102,36.5,36.3,0.2,0000000000001201",
                            "2,2024-03-04,09:10,0x0102,36.5,36.3,0.2,0000000000001201",
                            "3,2024-03-05,09:11,0x0102,36.5,37.0,-0.4,0000000000001202",
                            "4,2024-03-06,09:12,0x0102,36.5,36.4,0.1,0000000000001202"));
    // The reads: start time, program version, unit; no USB serial known here.
    EXPECT_EQ(count(db.handle(),
                    "SELECT count(*) FROM reads WHERE program_version = 2 AND"
                    " unit = 'C' AND usb_serial IS NULL AND started LIKE '____-__-__T__:__:__'"),
              3);
}

TEST_F(History, FileAndFolderArePrivateWhateverTheUmask) {
    const mode_t old = ::umask(0);
    {
        HistoryDb db;
        open(db);
        add_read(db, {check(1, 4, 10, 20)});
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((top / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file someone made readable is made private again.
    ::chmod(file.c_str(), 0644);
    HistoryDb again;
    open(again);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, AFolderOrFileThatCouldBePlantedIsRefused) {
    std::string error;
    std::string note;
    fs::create_directories(top / "data");
    // Writable by others.
    fs::permissions(top / "data", fs::perms::owner_all | fs::perms::group_all);
    HistoryDb db;
    EXPECT_FALSE(open_history_for_writing(db, file, error, note));
    EXPECT_THAT(error, HasSubstr("other users can write to it"));
    fs::permissions(top / "data", fs::perms::owner_all);
    // The file a symbolic link.
    fs::create_symlink(top / "elsewhere", file);
    EXPECT_FALSE(open_history_for_writing(db, file, error, note));
    EXPECT_THAT(error, HasSubstr("symbolic link"));
    EXPECT_FALSE(fs::exists(top / "elsewhere"));
}

TEST_F(History, ADamagedFileIsMovedAsideAndANewOneStarted) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all);
    const std::string garbage(8192, 'x');
    std::ofstream(file, std::ios::binary) << garbage;
    ::chmod(file.c_str(), 0600);
    HistoryDb db;
    std::string error;
    std::string note;
    ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
    EXPECT_THAT(note, HasSubstr("was damaged: it was moved to " + file + ".damaged-"));
    EXPECT_THAT(note, HasSubstr("a new one started"));
    add_read(db, {check(1, 4, 10, 20)});
    int damagedFiles = 0;
    for (const auto& e : fs::directory_iterator(top / "data")) {
        if (e.path().filename().string().starts_with("history.sqlite3.damaged-")) {
            damagedFiles += 1;
            EXPECT_EQ(contents(e.path()), garbage); // never written over
        }
    }
    EXPECT_EQ(damagedFiles, 1);
    // Read only, a damaged file is told of and left where it is.
    db.close();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
    EXPECT_FALSE(open_history_for_reading(db, file, error));
    EXPECT_THAT(error, HasSubstr("not a database"));
    EXPECT_EQ(contents(file), garbage);
}

// A file of the version before takes the sequence of document numbers:
// the numbers it gives are new and rising, one refused (no check to
// certify) takes none, and none can be changed or taken back.
TEST_F(History, AFileOfTheVersionBeforeNumbersItsDocumentsOnceEach) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all);
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    std::string error;
    ASSERT_TRUE(migrate_history(old, HISTORY_SCHEMA_VERSION - 1, error)) << error;
    sqlite3_close(old);

    HistoryDb db;
    open(db);
    EXPECT_EQ(count(db.handle(), "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    add_read(db, {check(1, 4, 10, 20), check(1, 5, 10, 40), check(2, 5, 11, 0)});
    // What a certificate is not issued without.
    set(db, "lab.name", "North Lab");
    set(db, "lab.address", "1 Main Street");
    set(db, "reference.id", "BB-7");
    CertificateRequest request;
    request.serial = "0000000000001201";
    std::vector<std::string> numbers;
    for (const char* serial :
         {"0000000000001201", "0000000000001299", "0000000000001202", "0000000000001201"}) {
        request.serial = serial;
        request.path = (top / ("c" + std::to_string(numbers.size()) + ".pdf")).string();
        const IssuedDocument issued = issue_certificate(db, request);
        if (request.serial.ends_with("99")) {
            EXPECT_EQ(issued.outcome, Issued::NoChecks);
            EXPECT_FALSE(fs::exists(request.path));
            continue;
        }
        ASSERT_EQ(issued.outcome, Issued::Yes) << issued.error;
        numbers.push_back(issued.number);
    }
    EXPECT_THAT(numbers, ElementsAre("000001", "000002", "000003"));
    EXPECT_NE(sqlite3_exec(db.handle(), "DELETE FROM documents", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(
        sqlite3_exec(db.handle(), "UPDATE documents SET number = 9", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM events WHERE kind = 'certificate'"), 3);
    ChainCheck chain;
    ASSERT_TRUE(verify_chain(db.handle(), chain, error)) << error;
    EXPECT_TRUE(chain.intact) << chain.where << ": " << chain.why;
}

TEST_F(History, AnOlderFileIsMigratedAndANewerOneLeftAlone) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all);
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    std::string error;
    ASSERT_TRUE(migrate_history(old, 2, error)) << error;
    // Records as version 2 kept them: 0.50 from the meter, 0.20 from a CSV.
    ASSERT_EQ(
        sqlite3_exec(old,
                     "INSERT INTO reads VALUES(1, '2024-03-04T10:00:00', NULL, 2, 'C', 'window');"
                     "INSERT INTO records(date, hour, minute, irt_version, serial,"
                     " target_tenths, blackbody_tenths, difference_tenths, occurrence, target,"
                     " blackbody, difference, first_read, first_index, raw, stamp) VALUES"
                     " (12388, 9, 10, 258, '0000000000001201', 365, 360, 5, 1, 3657, 3607, 50,"
                     "  1, 0, NULL, 811862282),"
                     " (12388, 9, 10, 258, '0000000000001202', 365, 363, 2, 1, 3657, 3637, 20,"
                     "  1, 1, NULL, 811862282);"
                     "INSERT INTO record_reads VALUES(1, 1, 0), (2, 1, 1);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(count(old, "PRAGMA user_version"), 2);
    sqlite3_close(old);
    ASSERT_EQ(pack_date(2024, 3, 4), 12388);
    ASSERT_EQ(check_stamp(check(1, 4, 10, 20)), 811862282u);
    // The History window had kept a tolerance of its own.
    fs::create_directories(top / "config" / "KX-2740 Memory Reader");
    std::ofstream(top / "config" / "KX-2740 Memory Reader" / "history.ini")
        << "[General]\ntolerance_celsius=0.45\n";
    ::chmod((top / "config" / "KX-2740 Memory Reader" / "history.ini").c_str(), 0600);

    HistoryDb db;
    open(db);
    EXPECT_EQ(count(db.handle(), "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    // The window's tolerance is the history's now, and judged the old records.
    Settings settings;
    ASSERT_TRUE(read_settings(db.handle(), settings, error)) << error;
    EXPECT_EQ(setting_value(settings, "tolerance"), "0.45");
    const std::vector<KeptRecord> records = kept(db);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(verdict_text(records[0].kept.verdict), std::string("fail"));
    EXPECT_EQ(verdict_text(records[1].kept.verdict), std::string("pass"));
    EXPECT_EQ(records[0].kept.limit, 45);
    EXPECT_EQ(records[0].kept.rule, "tolerance=0.45 guard-band=0");
    EXPECT_FALSE(records[0].kept.fixedAtCheck);
    EXPECT_THAT(history_csv_line(records[0], false),
                testing::EndsWith(",0.50,0.45,0.00,fail,migration,tolerance=0.45 guard-band=0\n"));
    // Both as events: the change taken over, and the migration that says the
    // verdicts were not fixed when checked.
    const std::vector<AuditEvent> e = events(db);
    ASSERT_EQ(e.size(), 4u); // and the two thermometers into the register
    EXPECT_EQ(e[0].kind, "setting");
    EXPECT_EQ(e[0].details, "{\"key\":\"tolerance\",\"old\":\"0.3\",\"new\":\"0.45\",\"origin\":"
                            "\"the History window's own settings (history.ini)\"}");
    EXPECT_EQ(e[1].kind, "migration");
    EXPECT_THAT(e[1].details, HasSubstr("\"from\":2,\"to\":3,\"records\":2,\"rule\":"
                                        "\"tolerance=0.45 guard-band=0\""));
    EXPECT_THAT(e[1].details, HasSubstr("not fixed when they were checked"));
    const ChainCheck chain = verified(db);
    EXPECT_TRUE(chain.intact) << chain.where << ": " << chain.why;
    EXPECT_EQ(chain.records, 2);
    EXPECT_EQ(chain.events, 4);
    // The migrated record is the same record as the meter's, and no verdict moves.
    add_read(db, {check(1, 4, 10, 50)});
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 2);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records WHERE raw IS NOT NULL"), 0);
    // Everything verify checks holds for the migrated file; the read kept
    // before the audit trail has no event, and verify says so.
    HistoryCheck whole;
    ASSERT_TRUE(verify_history(db.handle(), whole, error)) << error;
    EXPECT_TRUE(whole.intact()) << whole.chain.where << ": " << whole.chain.why;
    EXPECT_THAT(whole.unchecked, ElementsAre(HasSubstr("1 read has no event")));
    db.close();
    // Opened again, the window's file is no longer read: it is history now.
    std::ofstream(top / "config" / "KX-2740 Memory Reader" / "history.ini")
        << "[General]\ntolerance_celsius=0.9\n";
    open(db);
    ASSERT_TRUE(read_settings(db.handle(), settings, error)) << error;
    EXPECT_EQ(setting_value(settings, "tolerance"), "0.45");
    db.close();

    sqlite3* newer = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &newer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(newer, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(newer);
    std::string note;
    EXPECT_FALSE(open_history_for_writing(db, file, error, note));
    EXPECT_THAT(error, HasSubstr("newer version"));
    EXPECT_THAT(note, IsEmpty());
}

TEST_F(History, AVerdictIsFixedWhenTheCheckIsFirstKept) {
    HistoryDb db;
    open(db);
    add_read(db, {check(1, 4, 10, 30)});
    set(db, "tolerance", "0.2");
    set(db, "guard-band", "0.02");
    // The same memory again and one check more: only the new one meets the new rule.
    add_read(db, {check(1, 4, 10, 30), check(1, 5, 10, 21), check(1, 6, 10, 19)});
    const std::vector<KeptRecord> records = kept(db);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(verdict_text(records[0].kept.verdict), std::string("pass"));
    EXPECT_EQ(records[0].kept.limit, 30);
    EXPECT_EQ(records[0].kept.rule, "tolerance=0.3 guard-band=0");
    EXPECT_TRUE(records[0].kept.fixedAtCheck);
    EXPECT_EQ(verdict_text(records[1].kept.verdict), std::string("conditional"));
    EXPECT_EQ(verdict_text(records[2].kept.verdict), std::string("conditional"));
    EXPECT_EQ(records[1].kept.rule, "tolerance=0.2 guard-band=0.02");
    EXPECT_THAT(history_csv_line(records[1], false),
                testing::EndsWith(",0.21,0.20,0.02,conditional,check,tolerance=0.2 "
                                  "guard-band=0.02\n"));
    // A "what if" judges all three by the rule given, and says so.
    HistoryFilter whatIf;
    std::string error;
    whatIf.whatIf = make_rule("0.25", "0", false, error);
    EXPECT_THAT(history_csv_line(kept(db)[0], false, whatIf),
                testing::EndsWith(",0.30,0.25,0.00,fail,what if,tolerance=0.25 guard-band=0\n"));
    std::vector<ThermometerSummary> rows;
    ASSERT_TRUE(history_summary(db.handle(), {}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(summary_csv_line(rows[0], false),
              "0000000000001201,3,2024-03-04T09:10,2024-03-06T09:10,0.19,0.20,0.30,1,2,0,"
              "conditional\n");
    // Each change is an event; a bad value changes nothing.
    const std::vector<AuditEvent> e = events(db);
    ASSERT_EQ(e.size(), 6u); // migration, thermometer added, read, setting, setting, read
    EXPECT_EQ(e[3].details, "{\"key\":\"tolerance\",\"old\":\"0.3\",\"new\":\"0.2\",\"origin\":"
                            "\"a test\"}");
    EXPECT_THAT(e[5].details, HasSubstr("\"new\":2,\"already_kept\":1,\"complete\":true"));
    bool changed = true;
    ASSERT_TRUE(db.begin_batch(error)) << error;
    EXPECT_FALSE(db.set_setting("tolerance", "0.2,0.3", "a test", changed, error));
    EXPECT_THAT(error, HasSubstr("must come last"));
    EXPECT_TRUE(db.set_setting("tolerance", "0.2", "a test", changed, error)) << error;
    EXPECT_FALSE(changed);
    ASSERT_TRUE(db.commit(error)) << error;
    EXPECT_EQ(events(db).size(), 6u);
}

TEST_F(History, ASettingChangedByTheOtherProgramJudgesTheNextCheck) {
    // The window's writer keeps the file open while kx2740 config changes
    // the tolerance: the writer's next check is judged by the new one.
    HistoryDb writer;
    open(writer);
    add_read(writer, {check(1, 4, 10, 25)});
    {
        HistoryDb config;
        open(config);
        set(config, "tolerance", "0.2");
    }
    add_read(writer, {check(1, 5, 10, 25)});
    const std::vector<KeptRecord> records = kept(writer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(verdict_text(records[0].kept.verdict), std::string("pass"));
    EXPECT_EQ(verdict_text(records[1].kept.verdict), std::string("fail"));
    EXPECT_EQ(records[1].kept.rule, "tolerance=0.2 guard-band=0");
}

// What someone with the sqlite3 shell could do behind the program's back,
// triggers dropped first, and what verify names.
struct Tamper {
    const char* what;
    const char* sql;
    const char* where;
    const char* why;
    // Then the changed row's link made anew from its values, and the row
    // after it in the chain made to follow it: what someone who knows how a
    // link is made could do without making every later link again.
    std::int64_t relinkRecord = 0;
};

// The link of record `id` made anew and kept in it and in the next row's prev.
void relink_record(sqlite3* db, std::int64_t id) {
    std::string columns;
    for (const char* c : RECORD_CHAIN_COLUMNS) {
        columns += (columns.empty() ? "" : ", ") + std::string(c);
    }
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM records WHERE id = ?").c_str(),
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::vector<ChainValue> values;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
            values.push_back(ChainValue::of(sqlite3_column_int64(st, i)));
        } else if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
            values.push_back(ChainValue::of_blob(
                std::string(static_cast<const char*>(sqlite3_column_blob(st, i)),
                            static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
        } else if (sqlite3_column_type(st, i) == SQLITE_NULL) {
            values.push_back({});
        } else {
            values.push_back(
                ChainValue::of_text(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
        }
    }
    const std::int64_t seq = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    const std::string link = chain_link(values);
    const std::string sql =
        "UPDATE records SET hash = '" + link + "' WHERE id = " + std::to_string(id) +
        "; UPDATE records SET prev = '" + link + "' WHERE seq = " + std::to_string(seq + 1) +
        "; UPDATE events SET prev = '" + link + "' WHERE seq = " + std::to_string(seq + 1);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// A link is the SHA-256 of one text of the row's values, each with its type
// and length: files kept by earlier versions verify only while that text
// stays exactly as it was, and a link made again over the same values gives
// the same hash.
TEST(HistoryChain, ALinkIsTheHashOfItsValuesTypedAndMeasured) {
    const std::vector<ChainValue> values = {ChainValue::of(-42),
                                            ChainValue::of_text("ab"),
                                            {},
                                            ChainValue::of_blob(std::string("\x01;\x02", 3)),
                                            ChainValue::of(0)};
    // SHA-256 of "i-42;t2:ab;n;b3:\x01;\x02;i0;"
    const std::string expected = "7d6202b29771c40e35d4d3ae58d990e1dd8744be06f1e2a578bfe20a1f45d2a5";
    EXPECT_EQ(chain_link(values), expected);
    EXPECT_EQ(chain_link(values), expected);
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(History, KeptRowsRefuseChangesAndVerifyNamesAChangeMadeBehindTheProgramsBack) {
    {
        HistoryDb db;
        open(db); // event 1: created (link 1)
        // Records 1, 2 and their thermometers into the register (events 2,
        // 3), the read (event 4).
        add_read(db, {check(1, 4, 10, 30), check(2, 4, 11, 5)});
        set(db, "tolerance", "0.2");         // event 5
        add_read(db, {check(3, 5, 10, 10)}); // record 3, events 6, 7
        const ChainCheck chain = verified(db);
        EXPECT_TRUE(chain.intact) << chain.where << ": " << chain.why;
        EXPECT_EQ(chain.records, 3);
        EXPECT_EQ(chain.events, 7);
        // The program's own connection: refused.
        char* message = nullptr;
        EXPECT_NE(sqlite3_exec(db.handle(), "UPDATE records SET difference = 0", nullptr, nullptr,
                               &message),
                  SQLITE_OK);
        EXPECT_THAT(message, HasSubstr("a kept record is never changed"));
        sqlite3_free(message);
        EXPECT_NE(sqlite3_exec(db.handle(), "DELETE FROM events", nullptr, nullptr, &message),
                  SQLITE_OK);
        EXPECT_THAT(message, HasSubstr("an event is never removed"));
        sqlite3_free(message);
    }
    const std::string dropTriggers =
        "DROP TRIGGER records_never_changed; DROP TRIGGER records_never_removed;"
        "DROP TRIGGER events_never_changed; DROP TRIGGER events_never_removed;";
    const Tamper cases[] = {
        {"a record's field", "UPDATE records SET difference = 20 WHERE id = 2", "record 2",
         "its content does not match its link"},
        {"an event's field", "UPDATE events SET account = 'someone' WHERE id = 3", "event 3",
         "its content does not match its link"},
        {"two events swapped",
         "UPDATE events SET seq = -1 WHERE id = 4; UPDATE events SET seq = 6 WHERE id = 5;"
         "UPDATE events SET seq = 7 WHERE id = 4",
         "event 5", "its content does not match its link"},
        {"a record deleted", "DELETE FROM records WHERE id = 2", "event 3",
         "the link before it (4) is missing"},
        {"an event deleted", "DELETE FROM events WHERE id = 5", "record 3",
         "the link before it (7) is missing"},
        {"two records swapped",
         "UPDATE records SET seq = -1 WHERE id = 1; UPDATE records SET seq = 2 WHERE id = 2;"
         "UPDATE records SET seq = 4 WHERE id = 1",
         "record 2", "its content does not match its link"},
        // Two changes: the first in the chain is named, whatever its table.
        {"a record and an earlier event changed",
         "UPDATE records SET difference = 0 WHERE id = 3; UPDATE events SET kind = 'clear'"
         " WHERE id = 2",
         "event 2", "its content does not match its link"},
        {"a record changed and its link made anew",
         "UPDATE records SET difference = 20, difference_tenths = 2 WHERE id = 2", "event 3",
         "its content does not match its link", 2},
        {"an event added",
         "INSERT INTO events VALUES(9, 8, '2026-01-01T00:00:00Z', '+00:00', 'x', 'x', 'x', 2,"
         " 'clear', '{}', 'x', 'x')",
         "event 9", "its content does not match its link"},
        {"a record added without a place",
         "INSERT INTO records(id, date, hour, minute, irt_version, serial, target_tenths,"
         " blackbody_tenths, difference_tenths, occurrence, target, blackbody, difference,"
         " first_read, first_index) VALUES(7, 1, 1, 1, 1, 'X', 1, 1, 1, 1, 1, 1, 1, 1, 0)",
         "record 7", "it has no place in the chain"},
    };
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = top / "data" / "tampered.sqlite3";
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(copy.c_str(), &raw), SQLITE_OK);
        char* message = nullptr;
        const int code =
            sqlite3_exec(raw, (dropTriggers + c.sql).c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        if (c.relinkRecord != 0) {
            relink_record(raw, c.relinkRecord);
        }
        sqlite3_close(raw);
        HistoryDb db;
        std::string error;
        ASSERT_TRUE(open_history_for_reading(db, copy.string(), error)) << error;
        const ChainCheck chain = verified(db);
        EXPECT_FALSE(chain.intact);
        EXPECT_EQ(chain.where, c.where);
        EXPECT_THAT(chain.why, HasSubstr(c.why));
        db.close();
        fs::remove(copy);
    }
}

TEST_F(History, SummaryGivesTheKeptVerdictsPerThermometerInEitherUnit) {
    HistoryDb db;
    open(db);
    // Thermometer 1: 0.30 passes at the default 0.3, its last check 0.31 fails.
    // Thermometer 2: worst -0.90 fails, its last check passes.
    add_read(db, {check(1, 4, 10, 30), check(1, 6, 0, 31), check(1, 5, 0, -10), check(2, 4, 0, -90),
                  check(2, 7, 0, 5)});
    std::vector<ThermometerSummary> rows;
    std::string error;
    ASSERT_TRUE(history_summary(db.handle(), {}, rows, error)) << error;
    std::vector<std::string> lines;
    for (const auto& r : rows) {
        lines.push_back(summary_csv_line(r, false));
    }
    // What decided, to the hundredth: the 0.31 that fails is not shown as 0.3.
    EXPECT_THAT(lines, ElementsAre("0000000000001201,3,2024-03-04T09:10,2024-03-06T09:00,0.31,"
                                   "0.30,0.31,2,0,1,fail\n",
                                   "0000000000001202,2,2024-03-04T09:00,2024-03-07T09:00,0.05,"
                                   "0.30,-0.90,1,0,1,pass\n"));
    // In F the limit and the difference scale alike: the same verdicts.
    EXPECT_EQ(summary_csv_line(rows[0], true),
              "0000000000001201,3,2024-03-04T09:10,2024-03-06T09:00,0.55,0.54,0.55,2,0,1,fail\n");
    EXPECT_EQ(summary_json_line(rows[1], true),
              "{\"serial\":\"0000000000001202\",\"checks\":2,\"first\":\"2024-03-04T09:00\","
              "\"last\":\"2024-03-07T09:00\",\"last_difference\":0.09,\"limit\":0.54,"
              "\"worst_difference\":-1.62,\"passed\":1,\"conditional\":0,\"failed\":1,"
              "\"verdict\":\"pass\"}\n");
    // A "what if" in F, one thermometer, checks since a day: said on every line.
    HistoryFilter f;
    f.whatIf = make_rule("1.8", "0", true, error);
    ASSERT_TRUE(f.whatIf) << error;
    f.serial = "0000000000001201";
    f.since = parse_since("2024-03-05");
    ASSERT_TRUE(history_summary(db.handle(), f, rows, error));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(summary_csv_line(rows[0], false, f),
              "0000000000001201,2,2024-03-05T09:00,2024-03-06T09:00,0.31,1.00,0.31,2,0,0,pass,"
              "tolerance=1.8 guard-band=0 F\n");
    EXPECT_THAT(
        summary_json_line(rows[0], true, f),
        HasSubstr(",\"verdict\":\"pass\",\"evaluated_with\":\"tolerance=1.8 guard-band=0 F\"}"));
    EXPECT_EQ(summary_csv_header(f), "serial,checks,first,last,last_difference,limit,"
                                     "worst_difference,passed,conditional,failed,verdict,"
                                     "evaluated_with\n");
    // Nothing of it was written.
    ASSERT_TRUE(history_summary(db.handle(), {}, rows, error));
    EXPECT_EQ(rows[0].failed, 1);
}

TEST(HistoryLines, TextsWithQuotesCommasAndLineBreaksStayOneJsonStringAndOneCsvCell) {
    // A serial from a damaged or foreign file, a rule with a list of limits.
    ThermometerSummary s;
    s.serial = "AB\"C\\D\nE\x01";
    s.checks = 1;
    std::string error;
    HistoryFilter f;
    f.whatIf = make_rule("35.5..38=0.1,0.3", "0", false, error);
    ASSERT_TRUE(f.whatIf) << error;
    EXPECT_THAT(summary_json_line(s, false, f),
                testing::StartsWith("{\"serial\":\"AB\\\"C\\\\D\\u000aE\\u0001\",\"checks\":1,"));
    EXPECT_THAT(
        summary_json_line(s, false, f),
        testing::EndsWith(",\"evaluated_with\":\"tolerance=35.5..38=0.1,0.3 guard-band=0\"}\n"));
    // The CSV line reads back as the same cells, the rule one cell of its own.
    const std::string line = summary_csv_line(s, false, f);
    EXPECT_THAT(line, testing::StartsWith("\"AB\"\"C\\D\nE\x01\",1,"));
    EXPECT_THAT(line, testing::EndsWith(",\"tolerance=35.5..38=0.1,0.3 guard-band=0\"\n"));
    EXPECT_EQ(csv_cells(line.substr(0, line.size() - 1)), summary_cells(s, false, f));
}

TEST_F(History, PagesContinueAfterTheLastKeyAndGiveEveryRecordOnceInOrder) {
    HistoryDb db;
    open(db);
    // Equal serials and times, equal differences, two identical checks: the
    // order's last columns and the id are what tell them apart.
    std::vector<RecordFields> memory;
    for (int i = 0; i < 23; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(1 + i % 3), 4 + i % 2, i % 4,
                               static_cast<std::int16_t>(i % 5 * 10 - 20)));
    }
    memory.push_back(memory[6]);
    add_read(db, memory);
    HistoryFilter one;
    one.serial = "0000000000001202";
    HistoryFilter later;
    later.since = parse_since("2024-03-05");
    for (const HistoryFilter& filter : {HistoryFilter{}, one, later}) {
        const std::vector<KeptRecord> whole = kept(db, filter);
        ASSERT_FALSE(whole.empty());
        for (const long size : {1L, 4L, 7L, 100L}) {
            std::vector<std::int64_t> paged;
            std::optional<RecordKey> after;
            std::string error;
            for (;;) {
                std::vector<KeptRecord> page;
                ASSERT_TRUE(history_records(db.handle(), filter, after, size, page, error))
                    << error;
                for (const KeptRecord& r : page) {
                    paged.push_back(r.id);
                }
                if (static_cast<long>(page.size()) < size) {
                    break;
                }
            }
            std::vector<std::int64_t> ids;
            for (const KeptRecord& r : whole) {
                ids.push_back(r.id);
            }
            EXPECT_EQ(paged, ids) << "pages of " << size << " serial '" << filter.serial << "'";
        }
    }
}

// Each read of the history seeks in an index that gives its order: no
// statement scans the records table or sorts in a temporary B-tree, and a
// page after the first seeks to its key instead of stepping past the
// pages before it.
TEST_F(History, EveryStatementOfTheReadsSeeksInAnIndexThatGivesItsOrder) {
    HistoryDb db;
    open(db);
    add_read(db, {check(1, 4, 10, 30), check(2, 4, 0, -90)});
    int pagesAfterAKey = 0;
    for (const std::string& sql : history_statements()) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st,
                                     nullptr),
                  SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db.handle());
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW) {
            plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            plan += "\n";
        }
        sqlite3_finalize(st);
        SCOPED_TRACE(sql + "\n" + plan);
        EXPECT_THAT(plan, HasSubstr("INDEX records_by_serial"));
        EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE")));
        for (std::size_t at = plan.find("SCAN "); at != std::string::npos;
             at = plan.find("SCAN ", at + 1)) {
            const std::string line = plan.substr(at, plan.find('\n', at) - at);
            EXPECT_THAT(line, HasSubstr("USING")) << "a scan of the whole table";
        }
        if (sql.find("?10") != std::string::npos) {
            EXPECT_THAT(plan, HasSubstr("limit_hundredths,blackbody)>("));
            pagesAfterAKey += 1;
        }
    }
    // A page of every thermometer and of one.
    EXPECT_EQ(pagesAfterAKey, 2);
}

TEST(HistoryTexts, SinceIsAValidDay) {
    EXPECT_EQ(parse_since("2024-03-05"), static_cast<std::uint32_t>(pack_date(2024, 3, 5)) << 16);
    for (const char* bad : {"2024-02-30", "2024-3-5", "1999-01-01", "2024/03/05", ""}) {
        EXPECT_FALSE(parse_since(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------
// Limits and verdicts

struct RuleCase {
    const char* tolerance;
    const char* guardBand;
    bool fahrenheit;         // the rule's texts in F
    std::uint32_t blackbody; // hundredths of a degree C
    std::int32_t difference; // hundredths of a degree C
    Verdict expected;
};

TEST(HistoryLimits, EachCheckIsJudgedAtTheEdgesOfItsLimitAndGuardBand) {
    const char* ranges = "35.5..42.0=0.2,0.3";
    const char* rangesF = "95.9..107.6=0.36,0.54"; // the same ranges and limits in F
    const RuleCase cases[] = {
        // One limit: a difference equal to it passes, either sign.
        {"0.3", "0", false, 3700, 30, Verdict::Pass},
        {"0.3", "0", false, 3700, -30, Verdict::Pass},
        {"0.3", "0", false, 3700, 31, Verdict::Fail},
        {"0.3", "0", false, 3700, -31, Verdict::Fail},
        // Ranges: both ends belong to the range, a hundredth beyond does not.
        {ranges, "0", false, 3550, 21, Verdict::Fail},
        {ranges, "0", false, 3550, 20, Verdict::Pass},
        {ranges, "0", false, 3549, 21, Verdict::Pass},
        {ranges, "0", false, 4200, 21, Verdict::Fail},
        {ranges, "0", false, 4201, 21, Verdict::Pass},
        {ranges, "0", false, 4201, 31, Verdict::Fail},
        // A guard band w: pass to limit - w, conditional to limit + w, then fail.
        {"0.3", "0.05", false, 3700, 25, Verdict::Pass},
        {"0.3", "0.05", false, 3700, 26, Verdict::Conditional},
        {"0.3", "0.05", false, 3700, -30, Verdict::Conditional},
        {"0.3", "0.05", false, 3700, 35, Verdict::Conditional},
        {"0.3", "0.05", false, 3700, 36, Verdict::Fail},
        {ranges, "0.05", false, 3600, 16, Verdict::Conditional},
        // In F: 0.54 F is 0.3 C, 0.09 F is 0.05 C, 95.9 F is 35.5 C.
        {"0.54", "0", true, 3700, 30, Verdict::Pass},
        {"0.54", "0", true, 3700, 31, Verdict::Fail},
        {"0.54", "0.09", true, 3700, 25, Verdict::Pass},
        {"0.54", "0.09", true, 3700, 26, Verdict::Conditional},
        {"0.54", "0.09", true, 3700, 35, Verdict::Conditional},
        {"0.54", "0.09", true, 3700, 36, Verdict::Fail},
        {"0.54", "0.09", true, 3700, -26, Verdict::Conditional},
        // A limit in F that is no whole number of hundredths C (0.5 F is
        // 0.2777 C) is not rounded up to 0.28.
        {"0.5", "0", true, 3700, 27, Verdict::Pass},
        {"0.5", "0", true, 3700, 28, Verdict::Fail},
        // Nor is a range's end (98.5 F is 36.944 C).
        {"95.0..98.5=0.36,0.54", "0", true, 3694, 21, Verdict::Fail},
        {"95.0..98.5=0.36,0.54", "0", true, 3695, 21, Verdict::Pass},
        {rangesF, "0", true, 3550, 20, Verdict::Pass},
        {rangesF, "0", true, 3550, 21, Verdict::Fail},
        {rangesF, "0", true, 3549, 21, Verdict::Pass},
        {rangesF, "0", true, 4200, 21, Verdict::Fail},
        {rangesF, "0", true, 4201, 21, Verdict::Pass},
    };
    for (const RuleCase& c : cases) {
        std::string error;
        const std::optional<Rule> rule = make_rule(c.tolerance, c.guardBand, c.fahrenheit, error);
        ASSERT_TRUE(rule) << c.tolerance << ": " << error;
        const double limit = limit_for(rule->limits, c.blackbody);
        EXPECT_EQ(verdict_text(judge(c.difference, limit, rule->guard)),
                  std::string(verdict_text(c.expected)))
            << c.tolerance << " guard " << c.guardBand << (c.fahrenheit ? " F" : "")
            << " blackbody " << c.blackbody << " difference " << c.difference;
    }
}

TEST(HistoryLimits, AMalformedToleranceIsRefusedNamingTheFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "is empty"},
        {"abc", "the limit 'abc' is not a plain decimal with at most two places"},
        {"0.333", "'0.333' is not a plain decimal"},
        {"-0.1", "'-0.1' is not a plain decimal"},
        {"0.3,", "has an empty part"},
        {"0.3,35.5..42.0=0.2", "the bare limit '0.3' must come last"},
        {"35.5..42.0=0.2", "ends in a range"},
        {"42..35=0.2,0.3", "the range '42..35' ends below its start"},
        {"35..40=0.2,39..45=0.1,0.3", "the range '39..45' overlaps the range '35..40'"},
        {"35..40=0.2,40..45=0.1,0.3", "the range '40..45' overlaps the range '35..40'"},
        {"35-40=0.2,0.3", "the range '35-40' is not LOW..HIGH"},
        {"35..40=,0.3", "the limit '' is not a plain decimal"},
        {"35..4x=0.2,0.3", "the temperature '4x' is not a plain decimal"},
    };
    for (const auto& [text, fault] : cases) {
        std::string error;
        EXPECT_FALSE(parse_limits(text, false, error)) << text;
        EXPECT_THAT(error, HasSubstr(fault)) << text;
    }
    std::string error;
    EXPECT_FALSE(make_rule("0.3", "0.1.2", false, error));
    EXPECT_THAT(error, HasSubstr("guard-band: the guard band '0.1.2' is not a plain decimal"));
    EXPECT_EQ(setting_problem("tolerance", "35..40=0.2,0.3"), "");
    EXPECT_THAT(setting_problem("tolerance", "0.3,0.2"), HasSubstr("tolerance: the bare limit"));
    EXPECT_THAT(setting_problem("colour", "red"), HasSubstr("there is no setting 'colour'"));
}

// The decision rule chooses w: 0, U at the blackbody's temperature, or
// the lab's guard band; the rule's text names U, k and the rule, and reads
// back to the same rule (what a certificate prints of an older check).
TEST(HistoryLimits, TheDecisionRuleChoosesTheGuardBandAndItsTextReadsBack) {
    struct Case {
        const char* decision;
        const char* uncertainty;
        const char* text;
        double guardAt3600; // w against a blackbody at 36.00 C
        double guardAt3900;
    };
    const Case cases[] = {
        {"manual", "", "tolerance=0.3 guard-band=0.02", 2, 2},
        {"manual", "0.05", "tolerance=0.3 guard-band=0.02 uncertainty=0.05 k=2", 2, 2},
        {"simple", "0.05", "tolerance=0.3 guard-band=0.02 uncertainty=0.05 k=2 decision=simple", 0,
         0},
        {"guarded", "35..38=0.05,0.08",
         "tolerance=0.3 guard-band=0.02 uncertainty=35..38=0.05,0.08 k=2 decision=guarded", 5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        std::optional<Rule> rule = make_rule("0.3", "0.02", false, error);
        ASSERT_TRUE(rule) << error;
        ASSERT_TRUE(set_decision(*rule, c.decision, c.uncertainty, "2", error)) << error;
        EXPECT_EQ(rule_text(*rule), c.text);
        EXPECT_DOUBLE_EQ(guard_for(*rule, 3600), c.guardAt3600);
        EXPECT_DOUBLE_EQ(guard_for(*rule, 3900), c.guardAt3900);
        const std::optional<Rule> back = rule_from_text(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(rule_text(*back), c.text);
        EXPECT_DOUBLE_EQ(guard_for(*back, 3900), c.guardAt3900);
    }
    // Guarded acceptance needs U; k is a number above 0; no rule of a text
    // that is none.
    std::string error;
    Rule rule;
    EXPECT_FALSE(set_decision(rule, "guarded", "", "2", error));
    EXPECT_THAT(error, HasSubstr("reference.uncertainty must be set first"));
    EXPECT_FALSE(set_decision(rule, "manual", "0.05", "0", error));
    EXPECT_THAT(error, HasSubstr("reference.coverage"));
    EXPECT_FALSE(set_decision(rule, "strict", "", "2", error));
    for (const char* text : {"", "tolerance=0.3", "tolerance=0.3 guard-band=0 colour=red",
                             "tolerance=0.3 guard-band=0 decision=guarded"}) {
        EXPECT_FALSE(rule_from_text(text)) << text;
    }
}

// What a document prints of a check's U and rule: what its kept rule
// names, else (a check kept before) U in force now, and the manual guard
// band it was judged by.
TEST(HistoryDocuments, ACheckKeepsTheUAndRuleItsRuleNamesAndAnOlderOneTakesTheUOfNow) {
    const Settings now = {{"reference.uncertainty", "35..38=0.07,0.09"},
                          {"reference.coverage", "2.5"},
                          {"decision.rule", "guarded"}};
    std::vector<report::Check> checks(2);
    checks[0].rule = "tolerance=0.3 guard-band=0";
    checks[1].rule = "tolerance=0.3 guard-band=0 uncertainty=0.05 k=2 decision=simple";
    for (report::Check& c : checks) {
        c.fields.blackBodyTemp = 3650;
    }
    add_check_settings(now, checks);
    EXPECT_EQ(checks[0].decision, "manual");
    EXPECT_EQ(checks[0].uncertainty, std::optional<double>(7));
    EXPECT_EQ(checks[0].coverage, "2.5");
    EXPECT_EQ(checks[1].decision, "simple");
    EXPECT_EQ(checks[1].uncertainty, std::optional<double>(5));
    EXPECT_EQ(checks[1].coverage, "2");
    add_check_settings({}, checks);
    EXPECT_EQ(checks[0].uncertainty, std::nullopt) << "not stated then, not stated now";
}

TEST(HistoryLimits, DifferencesAndLimitsShowToTheHundredth) {
    EXPECT_EQ(hundredths_text(35, false), "0.35");
    EXPECT_EQ(hundredths_text(-35, false), "-0.35");
    EXPECT_EQ(hundredths_text(-3, false), "-0.03");
    EXPECT_EQ(hundredths_text(0, true), "0.00");
    EXPECT_EQ(hundredths_text(35, true), "0.63");
    EXPECT_EQ(hundredths_text(31, true), "0.55"); // 0.558 cut off, as the meter's texts
    EXPECT_EQ(hundredths_text(30, true), "0.54");
    EXPECT_EQ(hundredths_text(50.0 * 5 / 9, true), "0.50"); // a limit typed as 0.5 F
}

// ---------------------------------------------------------------------------
// Import

struct CsvCase {
    const char* line;
    bool fahrenheit;
    const char* again; // the line made from what was parsed
};

TEST(HistoryImport, CsvLinesComeBackAsTheSameLine) {
    const CsvCase cases[] = {
        {"1,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF102030405B", false, nullptr},
        {"2,2020/13/5,13:00PM,0xFFFF,0.0,37.0,-2.2,FFFFFFFFFFFFFFFF", false, nullptr},
        {"3,2024-02-29,23:59,0x0000,655.3,0.0,-327.6,0123456789ABCDEF", false, nullptr},
        {"1,2020-04-07,00:05,0x0102,97.8,96.8,1.0,000AFF102030405B", true, nullptr},
        {"3,2024-02-29,23:59,0x0000,1211.6,32.0,-589.8,0123456789ABCDEF", true, nullptr},
        {"7,2021-01-01,12:75PM,0x0001,36.6,36.6,0.0,0000000000000001", false, nullptr},
    };
    for (const CsvCase& c : cases) {
        const std::optional<CsvRecord> r = parse_csv_record(c.line, c.fahrenheit);
        ASSERT_TRUE(r) << c.line;
        std::string line = csv_line(r->index, encode_record_reply(r->fields), c.fahrenheit);
        EXPECT_EQ(line, std::string(c.line) + "\n");
    }
    for (const char* bad : {"", "1,2020-04-07,00:05,0x0102,36.5,36.0,0.5",
                            "0,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF102030405B",
                            "1,2020-04-07,00:05,0x0102,36.57,36.0,0.5,000AFF102030405B",
                            "1,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF10203040",
                            "1,2020-04-07,0005,0x0102,36.5,36.0,0.5,000AFF102030405B",
                            "1,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF102030405G"}) {
        EXPECT_FALSE(parse_csv_record(bad, false)) << bad;
    }
}

// What a text cut off to the tenth stands for: every hundredth that gives
// that text, in C or F; and an export's line is taken only when its kept
// verdict is one (what a "what if" printed, or a difference to the
// hundredth that is not the tenth shown, is none).
TEST(HistoryImport, ATenthStandsForEveryHundredthThatGivesItsText) {
    struct Precision {
        const char* difference;
        const char* blackbody;
        bool fahrenheit;
        std::int32_t worst;
        std::uint32_t coolest;
        std::uint32_t warmest;
    };
    for (const Precision& p : {Precision{"0.3", "36.0", false, 39, 3600, 3609},
                               Precision{"-0.3", "36.9", false, -39, 3690, 3699},
                               Precision{"0.0", "0.0", false, 9, 0, 9},
                               Precision{"-0.0", "36.0", false, -9, 3600, 3609},
                               // 0.28 to 0.33 C give 0.5 F; 36.67 to 36.72 C give 98.0 F.
                               Precision{"0.5", "98.0", true, 33, 3667, 3672},
                               Precision{"-0.5", "98.0", true, -33, 3667, 3672}}) {
        const std::string line = std::string("1,2020-04-07,00:05,0x0102,36.5,") + p.blackbody + "," +
                                 p.difference + ",000AFF102030405B";
        const std::optional<CsvRecord> r = parse_csv_record(line, p.fahrenheit);
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(r->precision.worstDifference, p.worst) << line;
        EXPECT_EQ(r->precision.blackbodyLow, p.coolest) << line;
        EXPECT_EQ(r->precision.blackbodyHigh, p.warmest) << line;
    }
    const std::vector<std::string> good = {"1",    "2020-04-07", "00:05", "0x0102", "36.5",
                                           "36.0", "0.3",        "000AFF102030405B",
                                           "2026-12-16T14:03:22",    "0.35", "0.30", "0.05",
                                           "conditional", "check", "tolerance=0.3 guard-band=0.05"};
    const std::optional<ExportedRecord> kept = parse_exported_record(good, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->record.fields.difference, 35);
    EXPECT_EQ(kept->kept.limit, 30);
    EXPECT_EQ(kept->kept.guard, 5);
    EXPECT_EQ(kept->kept.verdict, "conditional");
    EXPECT_EQ(kept->firstRead, "2026-12-16T14:03:22");
    const std::pair<std::size_t, const char*> bad[] = {
        {9, "0.45"},       {9, "0.3"},          {8, "yesterday"}, {12, "passed"},
        {13, "what if"},   {13, "import precision"}, {10, "-0.30"}, {14, ""}};
    for (const auto& [at, text] : bad) {
        std::vector<std::string> cells = good;
        cells[at] = text;
        EXPECT_FALSE(parse_exported_record(cells, false)) << at << " " << text;
    }
}

// A file larger than the history it goes into: the history's indexes come
// out of the import as they went in, whether it is kept or fails half way,
// and the records as an import record by record keeps them.
TEST_F(History, ALargeImportLeavesTheIndexesAsTheyWere) {
    HistoryDb db;
    open(db);
    add_read(db, {check(1, 4, 10, 30), check(2, 4, 0, -90)});
    const auto indexes = [&] {
        std::string text;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(),
                           "SELECT name, sql FROM sqlite_schema WHERE type = 'index'"
                           " ORDER BY name",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < 2; ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                text += t ? reinterpret_cast<const char*>(t) : "(none)";
                text += "\n";
            }
        }
        sqlite3_finalize(st);
        return text;
    };
    const std::string before = indexes();
    ASSERT_THAT(before, HasSubstr("records_by_serial"));
    // 12 000 checks of 40 thermometers in the order of a meter's memory,
    // some of them equal checks of one minute.
    std::vector<RecordFields> memory;
    for (int i = 0; i < 12000; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(i % 40), 1 + i / 1000 % 28, i / 40 % 60,
                               static_cast<std::int16_t>(i % 7 * 10 - 30)));
    }
    const fs::path csv = top / "2024-03-08 10-11-12.csv";
    write_csv(csv, memory, false);
    ImportResult result;
    std::string error;
    // Failed after more records than the history held: nothing of it kept.
    ASSERT_EQ(sqlite3_exec(db.handle(),
                           "CREATE TRIGGER stop_import BEFORE INSERT ON records"
                           " WHEN NEW.id = 11500 BEGIN SELECT RAISE(ABORT, 'stopped'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(import_csv_file(db, csv.string(), result, error));
    EXPECT_THAT(error, HasSubstr("stopped"));
    EXPECT_EQ(indexes(), before);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 2);
    ASSERT_EQ(sqlite3_exec(db.handle(), "DROP TRIGGER stop_import", nullptr, nullptr, nullptr),
              SQLITE_OK);

    ASSERT_TRUE(import_csv_file(db, csv.string(), result, error)) << error;
    EXPECT_EQ(result.added, 12000);
    EXPECT_EQ(indexes(), before);
    // In the file's order, each after the records kept before.
    EXPECT_EQ(count(db.handle(),
                    "SELECT count(*) FROM records a JOIN records b ON b.id = a.id + 1"
                    " WHERE b.id > 2 AND (b.id - 3 != b.first_index OR b.seq <= a.seq)"),
              0);
    const ChainCheck chain = verified(db);
    EXPECT_TRUE(chain.intact) << chain.where << ": " << chain.why;
    EXPECT_EQ(chain.records, 12002);
    // The same file again: every record known by the unique key.
    ASSERT_TRUE(import_csv_file(db, csv.string(), result, error)) << error;
    EXPECT_EQ(result.already, 12000);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 12002);
}

TEST_F(History, ImportIsIdempotentAndMatchesWhatTheMeterGave) {
    HistoryDb db;
    open(db);
    const std::vector<RecordFields> memory = {check(1, 4, 10, 20), check(1, 4, 10, 20),
                                              check(2, 5, 11, -45)};
    // An archive of that memory, the last line cut off by a crash.
    const fs::path csv = top / "2024-03-08 10-11-12 partial.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        out << csv_header(false);
        for (std::uint32_t i = 0; i < memory.size(); ++i) {
            out << csv_line(i, encode_record_reply(memory[i]), false);
        }
        out << "4,2024-03-0";
    }
    ImportResult result;
    std::string error;
    ASSERT_TRUE(import_csv_file(db, csv.string(), result, error)) << error;
    EXPECT_EQ(result.added, 3);
    EXPECT_EQ(result.already, 0);
    EXPECT_EQ(result.skipped, 1);
    ASSERT_TRUE(import_csv_file(db, csv.string(), result, error)) << error;
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(result.already, 3);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 3);
    // Each import is an event with the file's SHA-256 and its counts.
    std::string sha;
    ASSERT_TRUE(file_sha256(csv.string(), sha, error)) << error;
    const std::vector<AuditEvent> imports = events(db);
    ASSERT_EQ(imports.size(), 5u); // and the three thermometers into the register
    EXPECT_EQ(imports[4].kind, "import");
    // Then what verify rebuilds the read's row and its links from.
    EXPECT_THAT(imports[4].details,
                testing::StartsWith("{\"file\":\"" + csv.string() + "\",\"sha256\":\"" + sha +
                                    "\",\"read\":1,\"unit\":\"C\",\"new\":0,"
                                    "\"already_kept\":3,\"left_out\":1,\"started\":\"2024-03-08T10:11:"
                                    "12\",\"source\":\"import 2024-03-08 10-11-12 partial.csv\","
                                    "\"links_sha256\":\""));
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads"), 1);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads WHERE started = '2024-03-08T10:11:12'"
                                 " AND program_version IS NULL"),
              1);
    // Read from the meter later: the same records. They stay as kept; the
    // meter's hundredths are an event naming each, once.
    add_read(db, memory);
    add_read(db, memory);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 3);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records WHERE raw IS NULL AND"
                                 " target = 3650"),
              3);
    std::vector<std::string> refinements;
    for (const AuditEvent& e : events(db)) {
        if (e.kind == "refinement") {
            refinements.push_back(e.details);
        }
    }
    ASSERT_EQ(refinements.size(), 3u);
    EXPECT_THAT(refinements[0],
                testing::StartsWith("{\"record\":1,\"kept_target\":\"36.50\",\"kept_blackbody\":"
                                    "\"36.30\",\"kept_difference\":\"0.20\",\"meter_target\":"
                                    "\"36.57\",\"meter_blackbody\":\"36.37\",\"meter_difference\":"
                                    "\"0.20\",\"meter_raw\":\""));
    // Not a read's CSV: nothing kept.
    const fs::path other = top / "other.csv";
    std::ofstream(other) << "a,b,c\n1,2,3\n";
    EXPECT_FALSE(import_csv_file(db, other.string(), result, error));
    EXPECT_THAT(error, HasSubstr("is not a read's CSV"));
    EXPECT_FALSE(import_csv_file(db, (top / "missing.csv").string(), result, error));
    EXPECT_THAT(error, HasSubstr("cannot read"));
}

TEST_F(History, AFahrenheitFileOfAReadKeptAlreadyAddsNothing) {
    HistoryDb db;
    open(db);
    // Hundredths whose tenth of a degree F does not tell the tenth of a C.
    std::vector<RecordFields> memory;
    for (int i = 0; i < 40; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(1 + i % 20), 4 + i / 20, 10,
                               static_cast<std::int16_t>(i - 20),
                               static_cast<std::uint16_t>(3650 + i)));
    }
    memory.push_back(memory.back()); // two equal checks stay two
    add_read(db, memory);
    const fs::path fahrenheit = top / "2024-03-08 10-11-12.csv";
    write_csv(fahrenheit, memory, true);
    ImportResult result;
    std::string error;
    ASSERT_TRUE(import_csv_file(db, fahrenheit.string(), result, error)) << error;
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(result.already, 41);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 41);
    // A record the history does not hold yet is added, once.
    std::vector<RecordFields> more = memory;
    more.push_back(check(30, 9, 10, 3, 3655));
    write_csv(fahrenheit, more, true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(import_csv_file(db, fahrenheit.string(), result, error)) << error;
        EXPECT_EQ(result.added, i == 0 ? 1 : 0);
        EXPECT_EQ(result.already, i == 0 ? 41 : 42);
    }
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 42);
    EXPECT_TRUE(verified(db).intact);
}

// ---------------------------------------------------------------------------
// The window's writer

TEST_F(History, TheWriterKeepsRecordsAsTheyArriveAndTellsALockedFileOnce) {
    set_history_file(file);
    HistoryRead read;
    read.started = history_time_now();
    read.usbSerial = "KX0001";
    read.programVersion = 2;
    read.source = "window";
    history_begin_read(read);
    for (std::uint32_t i = 0; i < 3; ++i) {
        history_record(i, encode_record_reply(check(1, 4, static_cast<int>(i), 20)));
    }
    history_end_read();
    history_wait();
    EXPECT_THAT(take_history_message(), IsEmpty());
    {
        HistoryDb db;
        std::string error;
        ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
        EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 3);
        EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads WHERE usb_serial = 'KX0001'"), 1);
    }
    // A clear after that read: an event naming the read that kept the records.
    history_clear(3, true);
    history_wait();
    {
        HistoryDb db;
        std::string error;
        ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
        const std::vector<AuditEvent> e = events(db);
        ASSERT_EQ(e.size(), 4u); // and the thermometer into the register
        EXPECT_EQ(e[2].kind, "read");
        EXPECT_THAT(e[2].details, HasSubstr("\"source\":\"window\""));
        EXPECT_THAT(e[2].details, HasSubstr("\"usb_serial\":\"KX0001\",\"new\":3,"
                                            "\"already_kept\":0,\"complete\":true"));
        EXPECT_EQ(e[3].kind, "clear");
        EXPECT_EQ(e[3].details, "{\"source\":\"window\",\"erased\":3,"
                                "\"after_complete_read\":true,\"kept_by_read\":1}");
        EXPECT_FALSE(e[3].account.empty());
        EXPECT_THAT(e[3].timeUtc, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
        EXPECT_THAT(e[3].utcOffset, testing::MatchesRegex("[-+][0-9]{2}:[0-9]{2}"));
    }
    // Another program holds the file: the read goes on, one message says why.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN EXCLUSIVE; INSERT INTO reads VALUES(99, 'x', NULL, 2, 'C',"
                           " 'other')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::uint64_t second = history_begin_read(read);
    for (std::uint32_t i = 0; i < 3; ++i) {
        history_record(i, encode_record_reply(check(2, 4, static_cast<int>(i), 20)));
    }
    history_end_read();
    history_wait();
    std::string why;
    std::string cause;
    std::uint64_t failed = 0;
    ASSERT_TRUE(take_history_failure(why, cause, failed));
    EXPECT_THAT(why, HasSubstr(file));
    EXPECT_THAT(why, HasSubstr("locked"));
    EXPECT_EQ(failed, second);
    EXPECT_THAT(cause, IsEmpty());                          // no other file fails for this cause
    EXPECT_FALSE(take_history_failure(why, cause, failed)); // once
    EXPECT_THAT(take_history_message(), IsEmpty());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The next read goes in again.
    history_begin_read(read);
    history_record(0, encode_record_reply(check(3, 4, 0, 20)));
    history_end_read();
    history_wait();
    EXPECT_THAT(take_history_message(), IsEmpty());
    HistoryDb db;
    std::string error;
    ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 4);
}

} // namespace
