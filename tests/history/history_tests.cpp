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

#include "history_db.h"
#include "history_import.h"
#include "history_query.h"
#include "history_recorder.h"
#include "record_rows.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
    }
    void TearDown() override {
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
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ReplyFrame reply = encode_record_reply(records[i]);
            ASSERT_TRUE(db.add_record(id, {i, records[i], raw_record(reply)}, error)) << error;
        }
        ASSERT_TRUE(db.commit(error)) << error;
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
        EXPECT_TRUE(history_records(db.handle(), {}, 0, -1, kept, error)) << error;
        std::vector<std::string> lines;
        for (const KeptRecord& r : kept) {
            const std::string line = history_csv_line(r, fahrenheit);
            lines.push_back(line.substr(0, line.rfind(','))); // without first_read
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

TEST_F(History, AnOlderFileIsMigratedAndANewerOneLeftAlone) {
    fs::create_directories(top / "data");
    fs::permissions(top / "data", fs::perms::owner_all);
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    std::string error;
    ASSERT_TRUE(migrate_history(old, 1, error)) << error;
    // A record as version 1 kept it: no raw bytes, no stamp.
    ASSERT_EQ(
        sqlite3_exec(old,
                     "INSERT INTO reads VALUES(1, '2024-03-04T10:00:00', NULL, 2, 'C', 'window');"
                     "INSERT INTO records(date, hour, minute, irt_version, serial,"
                     " target_tenths, blackbody_tenths, difference_tenths, occurrence, target,"
                     " blackbody, difference, first_read, first_index) VALUES(12388, 9, 10,"
                     " 258, '0000000000001201', 365, 363, 2, 1, 3657, 3637, 20, 1, 0);"
                     "INSERT INTO record_reads VALUES(1, 1, 0);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(count(old, "PRAGMA user_version"), 1);
    sqlite3_close(old);
    ASSERT_EQ(pack_date(2024, 3, 4), 12388);

    HistoryDb db;
    open(db);
    EXPECT_EQ(count(db.handle(), "PRAGMA user_version"), HISTORY_SCHEMA_VERSION);
    EXPECT_EQ(count(db.handle(), "SELECT stamp FROM records"),
              static_cast<long>(check_stamp(check(1, 4, 10, 20))));
    // The migrated record is the same record as the meter's.
    add_read(db, {check(1, 4, 10, 20)});
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 1);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records WHERE raw IS NOT NULL"), 1);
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

TEST_F(History, SummaryGivesAVerdictPerThermometerInEitherUnit) {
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
    EXPECT_THAT(
        lines,
        ElementsAre("0000000000001201,3,2024-03-04T09:10,2024-03-06T09:00,0.3,0.3,2,1,fail\r\n",
                    "0000000000001202,2,2024-03-04T09:00,2024-03-07T09:00,0.0,-0.9,1,1,pass\r\n"));
    // In F the tolerance and the difference scale alike: the same verdicts.
    const std::optional<double> tolF = parse_tolerance("0.54", true);
    ASSERT_TRUE(tolF);
    HistoryFilter f;
    f.toleranceCelsius = *tolF;
    ASSERT_TRUE(history_summary(db.handle(), f, rows, error));
    EXPECT_EQ(summary_csv_line(rows[0], true),
              "0000000000001201,3,2024-03-04T09:10,2024-03-06T09:00,0.5,0.5,2,1,fail\r\n");
    EXPECT_EQ(summary_json_line(rows[1], true),
              "{\"serial\":\"0000000000001202\",\"checks\":2,\"first\":\"2024-03-04T09:00\","
              "\"last\":\"2024-03-07T09:00\",\"last_difference\":0.0,\"worst_difference\":-1.6,"
              "\"passed\":1,\"failed\":1,\"verdict\":\"pass\"}\n");
    // A wider tolerance, one thermometer, checks since a day.
    f.toleranceCelsius = 1.0;
    f.serial = "0000000000001201";
    f.since = parse_since("2024-03-05");
    ASSERT_TRUE(history_summary(db.handle(), f, rows, error));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(summary_csv_line(rows[0], false),
              "0000000000001201,2,2024-03-05T09:00,2024-03-06T09:00,0.3,0.3,2,0,pass\r\n");
}

TEST(HistoryTexts, ToleranceAndSinceAreCheckedAndShownInTheUnit) {
    EXPECT_EQ(parse_tolerance("0.3", false), 0.3);
    EXPECT_NEAR(*parse_tolerance("0.54", true), 0.3, 1e-9);
    for (const char* bad : {"", "-0.1", "abc", "0.3x", "1e3", "nan", "2000"}) {
        EXPECT_FALSE(parse_tolerance(bad, false)) << bad;
    }
    EXPECT_EQ(tolerance_text(0.3, false), "0.3");
    EXPECT_EQ(tolerance_text(0.3, true), "0.54");
    EXPECT_TRUE(check_passes(30, 0.3));
    EXPECT_FALSE(check_passes(-31, 0.3));
    EXPECT_TRUE(check_passes(-30, *parse_tolerance("0.54", true)));
    EXPECT_EQ(parse_since("2024-03-05"), static_cast<std::uint32_t>(pack_date(2024, 3, 5)) << 16);
    for (const char* bad : {"2024-02-30", "2024-3-5", "1999-01-01", "2024/03/05", ""}) {
        EXPECT_FALSE(parse_since(bad)) << bad;
    }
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
        EXPECT_EQ(line, std::string(c.line) + "\r\n");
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
    EXPECT_EQ(result.records, 3);
    EXPECT_EQ(result.skipped, 1);
    ASSERT_TRUE(import_csv_file(db, csv.string(), result, error)) << error;
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 3);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads"), 1);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM reads WHERE started = '2024-03-08T10:11:12'"
                                 " AND program_version IS NULL"),
              1);
    // Read from the meter later: the same records, now with the meter's hundredths.
    add_read(db, memory);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records"), 3);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM records WHERE raw IS NOT NULL AND"
                                 " target = 3657"),
              3);
    // Not a read's CSV: nothing kept.
    const fs::path other = top / "other.csv";
    std::ofstream(other) << "a,b,c\n1,2,3\n";
    EXPECT_FALSE(import_csv_file(db, other.string(), result, error));
    EXPECT_THAT(error, HasSubstr("is not a read's CSV"));
    EXPECT_FALSE(import_csv_file(db, (top / "missing.csv").string(), result, error));
    EXPECT_THAT(error, HasSubstr("cannot read"));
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
