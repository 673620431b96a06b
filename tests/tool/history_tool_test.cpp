// kx2740 read --history and kx2740 history against the simulated meter
// through the production channel: each record kept once, a verdict per
// thermometer, older CSVs taken in once, and a history that fails never
// costs the read its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <pwd.h>
#include <sqlite3.h>

#include "device_ids.h"
#include "hid_channel.h"
#include "record.h"
#include "sim_meter.h"
#include "tool.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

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

// Thermometer 1 passes, then fails by 0.01 at the default 0.3; thermometer 2
// was checked twice the same minute with the same result.
std::vector<sim::Record> memory() {
    return {check(1, 4, 30), check(2, 4, -12), check(2, 4, -12), check(1, 9, -31)};
}

Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

using Result = ToolRun;

class HistoryTool : public ::testing::Test {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        stopSignal = 0;
        char tmpl[] = "/tmp/kx2740-history-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        const char* old = std::getenv("XDG_DATA_HOME");
        oldXdg = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
        file = top / "share" / "KX-2740 Memory Reader" / "history.sqlite3";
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

    static void plug_meter(std::vector<sim::Record> records = memory()) {
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        m.records = std::move(records);
        sim::plug(m);
    }

    static Result run(const std::vector<std::string>& args) { return run_kx2740_in_memory(args); }

    // The CSV lines of `history records` in the read's own columns, without
    // first_read (the time of the test's read) and what decided the verdict.
    static Lines records_without_first_read(const std::string& out) {
        Lines lines = split_lines(out);
        for (std::string& line : lines) {
            std::size_t at = 0;
            for (int i = 0; i < 8; ++i) {
                at = line.find(',', at) + 1;
            }
            line = line.substr(0, at - 1);
        }
        return lines;
    }

    // What decided each record's verdict: the columns after first_read.
    static Lines verdict_columns(const std::string& out) {
        Lines lines = split_lines(out);
        for (std::string& line : lines) {
            std::size_t at = 0;
            for (int i = 0; i < 9; ++i) {
                at = line.find(',', at) + 1;
            }
            line = line.substr(at);
        }
        return lines;
    }

    fs::path top;
    fs::path file;
    std::optional<std::string> oldXdg;
};

TEST_F(HistoryTool, ReadAddsToTheHistoryOnlyWithHistoryAndKeepsEachRecordOnce) {
    plug_meter();
    const Result plain = run({"read", "--quiet"});
    ASSERT_EQ(plain.status, EXIT_DONE) << plain.err;
    EXPECT_FALSE(fs::exists(file)); // a script's read writes only where it is told
    for (int i = 0; i < 2; ++i) {
        const Result r = run({"read", "--quiet", "--history"});
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_EQ(r.out, plain.out); // the output is the same
    }
    const Result kept = run({"history", "records"});
    ASSERT_EQ(kept.status, EXIT_DONE) << kept.err;
    // The read's own lines, by thermometer and time, with first_read.
    Lines readLines = split_lines(plain.out);
    EXPECT_THAT(records_without_first_read(kept.out),
                ElementsAre(readLines[0], readLines[1], readLines[4], readLines[2], readLines[3]));
    EXPECT_THAT(split_lines(kept.out)[0],
                testing::EndsWith(",SerialNumber,first_read,difference_hundredths,limit,"
                                  "guard_band,verdict,decided"));
    EXPECT_THAT(split_lines(kept.out)[1],
                testing::MatchesRegex(".*,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2},"
                                      ".*"));
    // The read shows -0.3 for a check that fails at 0.3; the history shows why.
    EXPECT_THAT(verdict_columns(kept.out),
                ElementsAre("difference_hundredths,limit,guard_band,verdict,decided",
                            "0.30,0.30,0.00,pass,check", "-0.31,0.30,0.00,fail,check",
                            "-0.12,0.30,0.00,pass,check", "-0.12,0.30,0.00,pass,check"));
    const Result json = run({"history", "records", "-f", "json", "-u", "F"});
    ASSERT_EQ(json.status, EXIT_DONE) << json.err;
    ASSERT_EQ(split_lines(json.out).size(), 4u);
    EXPECT_THAT(json.out,
                HasSubstr("\"difference\":0.5,\"unit\":\"F\",\"serial\":\"AB00000000000001\""));
    EXPECT_THAT(json.out, HasSubstr(",\"difference_hundredths\":0.54,\"limit\":0.54,"
                                    "\"guard_band\":0.00,\"verdict\":\"pass\",\"decided\":"
                                    "\"check\",\"rule\":\"tolerance=0.3 guard-band=0\"}"));
    EXPECT_THAT(json.out, HasSubstr(",\"first_read\":\"20"));
}

TEST_F(HistoryTool, SummaryGivesAVerdictPerThermometer) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    struct Case {
        std::vector<std::string> args;
        Lines expected;
    };
    const std::string head = "serial,checks,first,last,last_difference,limit,worst_difference,"
                             "passed,conditional,failed,verdict";
    const std::string whatIf = head + ",evaluated_with";
    const Case cases[] = {
        {{"history"},
         {head, "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.31,0.30,-0.31,1,0,1,fail",
          "AB00000000000002,2,2024-03-04T14:30,2024-03-04T14:30,-0.12,0.30,-0.12,2,0,0,pass"}},
        {{"history", "summary", "--tolerance", "0.31"},
         {whatIf,
          "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.31,0.31,-0.31,2,0,0,pass,"
          "tolerance=0.31 guard-band=0",
          "AB00000000000002,2,2024-03-04T14:30,2024-03-04T14:30,-0.12,0.31,-0.12,2,0,0,pass,"
          "tolerance=0.31 guard-band=0"}},
        // In F the same verdicts: 0.54 F is 0.3 C; 0.09 F of guard band 0.05 C.
        {{"history", "-u", "F", "--tolerance", "0.54", "--guard-band", "0.09", "--serial",
          "ab00000000000001"},
         {whatIf, "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.55,0.54,-0.55,0,2,0,"
                  "conditional,tolerance=0.54 guard-band=0.09 F"}},
        {{"history", "--since", "2024-03-05"},
         {head,
          "AB00000000000001,1,2024-03-09T14:30,2024-03-09T14:30,-0.31,0.30,-0.31,0,0,1,fail"}},
        {{"history", "-f", "json", "--serial", "AB00000000000002"},
         {"{\"serial\":\"AB00000000000002\",\"checks\":2,\"first\":\"2024-03-04T14:30\","
          "\"last\":\"2024-03-04T14:30\",\"last_difference\":-0.12,\"limit\":0.30,"
          "\"worst_difference\":-0.12,\"passed\":2,\"conditional\":0,\"failed\":0,"
          "\"verdict\":\"pass\"}"}},
        {{"history", "-f", "json", "--serial", "AB00000000000002", "--tolerance",
          "35.5..38=0.1,0.3"},
         {"{\"serial\":\"AB00000000000002\",\"checks\":2,\"first\":\"2024-03-04T14:30\","
          "\"last\":\"2024-03-04T14:30\",\"last_difference\":-0.12,\"limit\":0.10,"
          "\"worst_difference\":-0.12,\"passed\":0,\"conditional\":0,\"failed\":2,"
          "\"verdict\":\"fail\",\"evaluated_with\":\"tolerance=35.5..38=0.1,0.3 guard-band=0\"}"}},
        {{"history", "-f", "table", "--serial", "AB00000000000002"},
         {"serial            checks  first             last              last_difference  limit  "
          "worst_difference  passed  conditional  failed  verdict",
          "AB00000000000002       2  2024-03-04T14:30  2024-03-04T14:30            -0.12   0.30  "
          "           -0.12       2            0       0  pass"}},
        {{"history", "-f", "table", "--serial", "AB00000000000002", "--tolerance", "0.1"},
         {"What if: every check judged by tolerance=0.1 guard-band=0, not by its kept verdict "
          "(nothing is written)",
          "serial            checks  first             last              last_difference  limit  "
          "worst_difference  passed  conditional  failed  verdict",
          "AB00000000000002       2  2024-03-04T14:30  2024-03-04T14:30            -0.12   0.10  "
          "           -0.12       0            0       2  fail"}},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_THAT(split_lines(r.out), testing::ElementsAreArray(c.expected)) << c.args.back();
    }
}

TEST_F(HistoryTool, UsageErrorsEndWithStatusOne) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"history", "--tolerance", "-1"},
                                               {"history", "--tolerance", "abc"},
                                               {"history", "--tolerance", "0.3,0.2"},
                                               {"history", "--guard-band", "0.1"},
                                               {"history", "audit", "--tolerance", "0.1"},
                                               {"history", "verify", "--since", "2024-01-01"},
                                               {"config", "colour"},
                                               {"config", "tolerance", "42..35=0.1,0.3"},
                                               {"config", "guard-band", "-1"},
                                               {"config", "tolerance", "0.3", "more"},
                                               {"history", "--serial", "123"},
                                               {"history", "--since", "2024-02-30"},
                                               {"history", "everything"},
                                               {"history", "import"},
                                               {"history", "-f", "xlsx"},
                                               {"history", "-o", "x.csv"},
                                               {"read", "--tolerance", "0.3"},
                                               {"read", "-f", "table"},
                                               {"count", "--history"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, EXIT_USAGE) << args.back();
        EXPECT_THAT(r.err, HasSubstr("kx2740: ")) << args.back();
    }
    // No history yet: only the header, and a note.
    const Result empty = run({"history"});
    EXPECT_EQ(empty.status, EXIT_DONE);
    EXPECT_EQ(split_lines(empty.out).size(), 1u);
    EXPECT_THAT(empty.err, HasSubstr("no history yet"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(HistoryTool, ImportTakesReadCsvsOnceAndMatchesLaterReads) {
    plug_meter();
    const fs::path csv = top / "records.csv";
    ASSERT_EQ(run({"read", "--quiet", "-o", csv.string()}).status, EXIT_DONE);
    const fs::path fahrenheit = top / "2024-03-10 08-00-00.csv"; // an archive's name
    ASSERT_EQ(run({"read", "--quiet", "-u", "F", "-o", fahrenheit.string()}).status, EXIT_DONE);
    for (int i = 0; i < 2; ++i) {
        const Result r = run({"history", "import", csv.string()});
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_THAT(r.err, HasSubstr(csv.string() +
                                     (i == 0 ? ": 4 new records, 0 already kept"
                                             : ": 0 new records, 4 already kept") +
                                     ", 0 lines left out"));
    }
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 4u);
    // A file in F of the same read adds nothing: the kept records show its texts in F.
    const Result once = run({"history", "records", "-u", "F"});
    const Result taken = run({"history", "import", fahrenheit.string()});
    ASSERT_EQ(taken.status, EXIT_DONE) << taken.err;
    EXPECT_THAT(taken.err, HasSubstr(": 0 new records, 4 already kept, 0 lines left out"));
    EXPECT_EQ(run({"history", "records", "-u", "F"}).out, once.out);
    // The history's own records output goes in as well: nothing new.
    const fs::path kept = top / "kept.csv";
    ASSERT_EQ(run({"history", "records", "-f", "csv"}).status, EXIT_DONE);
    std::ofstream(kept, std::ios::binary) << run({"history", "records", "-f", "csv"}).out;
    EXPECT_THAT(run({"history", "import", kept.string()}).err,
                HasSubstr(": 0 new records, 4 already kept, 0 lines left out"));
    // A file that is missing, a folder or no read's CSV: status 6 (not the
    // 4 of a history that cannot be written), and the others still go in.
    const fs::path other = top / "other.csv";
    std::ofstream(other) << "a,b\n";
    struct Bad {
        fs::path file;
        const char* says;
    };
    for (const Bad& b : {Bad{other, "is not a read's CSV"}, Bad{top / "nosuch.csv", "cannot read"},
                         Bad{top, "is not a read's CSV"}}) {
        const Result bad = run({"history", "import", b.file.string(), csv.string()});
        EXPECT_EQ(bad.status, EXIT_NO_INPUT) << b.file;
        EXPECT_THAT(bad.err, HasSubstr(b.file.string()));
        EXPECT_THAT(bad.err, HasSubstr(b.says));
        EXPECT_THAT(bad.err, HasSubstr(csv.string() + ": 0 new records, 4 already kept"));
    }
}

// The archive of older versions ends its lines in CRLF, today's in LF: a
// file of either kind gives the same records, once.
TEST_F(HistoryTool, ImportTakesLfAndCrlfFilesAlike) {
    plug_meter();
    const fs::path lf = top / "2024-03-10 08-00-00.csv";
    const fs::path crlf = top / "2024-03-10 09-00-00.csv";
    ASSERT_EQ(run({"read", "--quiet", "-o", lf.string()}).status, EXIT_DONE);
    ASSERT_EQ(run({"read", "--quiet", "--crlf", "-o", crlf.string()}).status, EXIT_DONE);
    std::ifstream in(crlf, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_THAT(text, HasSubstr("SerialNumber\r\n"));
    for (const auto& [f, says] :
         {std::pair{crlf, ": 4 new records, 0 already kept, 0 lines left out\n"},
          std::pair{lf, ": 0 new records, 4 already kept, 0 lines left out\n"}}) {
        const Result r = run({"history", "import", f.string()});
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_THAT(r.err, HasSubstr(f.string() + says));
    }
    const Result records = run({"history", "records", "-f", "csv"});
    EXPECT_EQ(split_lines(records.out).size(), 1u + 4u);
    EXPECT_EQ(records.out.find('\r'), std::string::npos);
    const Result summary = run({"history", "--crlf"});
    EXPECT_THAT(summary.out, HasSubstr("verdict\r\nAB00000000000001,"));
    EXPECT_THAT(summary.out, testing::EndsWith(",pass\r\n"));
}

TEST_F(HistoryTool, ADamagedHistoryIsMovedAsideAndAnUnusableOneStopsNoReadNorClear) {
    plug_meter();
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    std::ofstream(file) << std::string(4096, 'z');
    const Result r = run({"read", "--quiet", "--history"});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 5u);
    EXPECT_THAT(r.err, HasSubstr("was damaged: it was moved to " + file.string() + ".damaged-"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 5u);
    // A folder others can write to: the read's output is whole, status 4.
    fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::others_write);
    const Result refused = run({"read", "--quiet", "--history"});
    EXPECT_EQ(refused.status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(refused.out, r.out);
    EXPECT_THAT(refused.err, HasSubstr("this read is not kept in the history: The folder"));
    // Nor does it stop a clear, which says it is not recorded.
    const Result cleared = run({"clear", "--yes", "--quiet"});
    EXPECT_EQ(cleared.status, EXIT_DONE);
    EXPECT_THAT(cleared.err, HasSubstr("the clear is not recorded in the history: The folder"));
    EXPECT_EQ(run({"count"}).out, "0\n");
}

TEST_F(HistoryTool, ConfigSetsTheLimitsOfBothProgramsAndEarlierVerdictsStay) {
    // No history yet: the defaults, and no file made for it.
    const Result defaults = run({"config"});
    ASSERT_EQ(defaults.status, EXIT_DONE) << defaults.err;
    EXPECT_EQ(defaults.out, "tolerance=0.3\nguard-band=0\ndue.interval=365\nreference.calibrated=\n"
                            "reference.due=\n");
    EXPECT_FALSE(fs::exists(file));
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string before = run({"history"}).out;
    const Result set = run({"config", "tolerance", "35.5..38.0=0.2,0.3"});
    ASSERT_EQ(set.status, EXIT_DONE) << set.err;
    EXPECT_THAT(set.err, HasSubstr("tolerance was 0.3, is 35.5..38.0=0.2,0.3"));
    ASSERT_EQ(run({"config", "guard-band", "0.01"}).status, EXIT_DONE);
    EXPECT_EQ(run({"config", "tolerance"}).out, "35.5..38.0=0.2,0.3\n");
    EXPECT_THAT(run({"config"}).out,
                testing::StartsWith("tolerance=35.5..38.0=0.2,0.3\nguard-band=0.01\n"));
    // The same value again is no change.
    EXPECT_THAT(run({"config", "guard-band", "0.01"}).err, HasSubstr("guard-band is 0.01 already"));
    // The checks kept before keep their verdicts.
    EXPECT_EQ(run({"history"}).out, before);
    // A new check is judged by the new rule: blackbody 37.25 is in the range.
    sim::reset();
    plug_meter({check(3, 10, 20)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    EXPECT_THAT(split_lines(run({"history", "--serial", "AB00000000000003"}).out),
                ElementsAre(testing::_, "AB00000000000003,1,2024-03-10T14:30,2024-03-10T14:30,"
                                        "0.20,0.20,0.20,0,1,0,conditional"));
    EXPECT_THAT(verdict_columns(run({"history", "records", "--serial", "AB00000000000003"}).out),
                ElementsAre(testing::_, "0.20,0.20,0.01,conditional,check"));
}

TEST_F(HistoryTool, AuditListsWhoDidWhatAndVerifyNamesARowChangedBehindItsBack) {
    plug_meter();
    const fs::path csv = top / "records.csv";
    ASSERT_EQ(run({"read", "--quiet", "--history", "-o", csv.string()}).status, EXIT_DONE);
    ASSERT_EQ(run({"history", "import", csv.string()}).status, EXIT_DONE);
    ASSERT_EQ(run({"config", "tolerance", "0.25"}).status, EXIT_DONE);
    ASSERT_EQ(run({"clear", "--yes", "--quiet"}).status, EXIT_DONE);
    const Result audit = run({"history", "audit", "-f", "csv"});
    ASSERT_EQ(audit.status, EXIT_DONE) << audit.err;
    const Lines lines = split_lines(audit.out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "id,time_utc,utc_offset,account,full_name,host,program_version,kind,"
                        "details");
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // The read brings its two thermometers into the register.
    const std::vector<std::string> kinds = {
        "migration", "thermometer added", "thermometer added", "read", "import", "setting",
        "clear"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_THAT(lines[i + 1],
                    testing::MatchesRegex(std::to_string(i + 1) +
                                          ",[0-9-]{10}T[0-9:]{8}Z,[-+][0-9:]{5}," + me->pw_name +
                                          ",.*," + std::to_string(ProgramVersion) + "," + kinds[i] +
                                          ",\".*\""));
    }
    EXPECT_THAT(lines[4], HasSubstr("\"\"new\"\":4,\"\"already_kept\"\":0,\"\"complete\"\":true"));
    EXPECT_THAT(lines[5], HasSubstr("\"\"new\"\":0,\"\"already_kept\"\":4,\"\"left_out\"\":0"));
    EXPECT_THAT(lines[5], HasSubstr("\"\"sha256\"\":\"\""));
    EXPECT_THAT(lines[6], HasSubstr("\"\"old\"\":\"\"0.3\"\",\"\"new\"\":\"\"0.25\"\""));
    EXPECT_THAT(lines[7], HasSubstr("\"\"erased\"\":4"));
    const Result json = run({"history", "audit", "-f", "json", "--since", "2000-01-01"});
    ASSERT_EQ(split_lines(json.out).size(), 7u);
    EXPECT_THAT(split_lines(json.out)[6], HasSubstr(",\"kind\":\"clear\",\"details\":{\"source\":"
                                                    "\"kx2740\""));
    EXPECT_EQ(
        split_lines(run({"history", "audit", "-f", "csv", "--since", "2100-01-01"}).out).size(),
        1u);

    const Result intact = run({"history", "verify"});
    EXPECT_EQ(intact.status, EXIT_DONE) << intact.err;
    EXPECT_EQ(intact.out, "4 records and 7 events, chain intact\n");
    // Changed with the sqlite3 shell's means, triggers dropped first.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "DROP TRIGGER records_never_changed;"
                           "UPDATE records SET verdict = 'pass' WHERE verdict = 'fail'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    const Result broken = run({"history", "verify"});
    EXPECT_EQ(broken.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(broken.out, testing::MatchesRegex("record [0-9] does not match: its content does "
                                                  "not match its link .*\n"));
}

} // namespace

namespace {

// --demo keeps its history in a folder of its own: the simulated meter's
// thermometers never mix with the real ones, and the demo memory gives each
// of its thermometers a trend.
TEST_F(HistoryTool, DemoKeepsItsHistoryApart) {
    ToolIo io;
    io.plugDemoMeter = [] { plug_meter(sim::demo_records()); };
    const Result read = run_kx2740_in_memory({"--demo", "read", "--quiet", "--history"}, io);
    ASSERT_EQ(read.status, EXIT_DONE) << read.err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(top / "share" / "KX-2740 Memory Reader" / "demo" / "history.sqlite3"));

    const Result summary = run_kx2740_in_memory({"--demo", "history", "-f", "csv"}, io);
    ASSERT_EQ(summary.status, EXIT_DONE) << summary.err;
    const Lines lines = split_lines(summary.out);
    ASSERT_EQ(lines.size(), 5u) << summary.out; // the heading and four thermometers
    int passing = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], testing::StartsWith(i == 4 ? "195C" : "00")) << lines[i];
        EXPECT_THAT(lines[i], testing::HasSubstr(",10,")) << "ten checks each";
        passing += lines[i].ends_with(",pass") ? 1 : 0;
    }
    EXPECT_EQ(passing, 3) << "the drifting one fails";

    const Result real = run({"history", "-f", "csv"});
    EXPECT_EQ(real.status, EXIT_DONE) << real.err;
    EXPECT_THAT(split_lines(real.out), testing::SizeIs(testing::Le(1u)));
}

} // namespace

namespace {

// The register through kx2740: a thermometer with a 30-day interval whose
// last passing check is 40 days old is due (status 5); a retired one is
// not; a change is an event with old and new; a bad register CSV changes
// nothing. KX2740_TODAY fixes the day.
class RegisterTool : public HistoryTool {
  protected:
    void SetUp() override {
        HistoryTool::SetUp();
        // Thermometer 1: passed on 2024-03-04, failed on 2024-03-09;
        // thermometer 2: passed on 2024-03-04.
        plug_meter();
        ASSERT_EQ(run({"read", "--quiet", "--history", "-o", (top / "r.csv").string()}).status,
                  EXIT_DONE);
    }
    void TearDown() override {
        ::unsetenv("KX2740_TODAY");
        HistoryTool::TearDown();
    }
    static Result on(const char* today, const std::vector<std::string>& args) {
        ::setenv("KX2740_TODAY", today, 1);
        return run(args);
    }
};

const char* const ONE = "AB00000000000001";
const char* const TWO = "AB00000000000002";

TEST_F(RegisterTool, DueListsWhatIsDueWithStatusFiveAndLeavesRetiredOnesOut) {
    ASSERT_EQ(run({"thermometers", "set", TWO, "--interval", "30", "--location", "Ward 3"}).status,
              EXIT_DONE);
    const Result list = on("2024-04-13", {"thermometers", "-f", "csv"});
    ASSERT_EQ(list.status, EXIT_DONE) << list.err;
    EXPECT_THAT(split_lines(list.out),
                ElementsAre("serial,model,location,owner,interval,status,note,last_check,"
                            "last_verdict,next_due,due",
                            std::string(ONE) + ",,,,365,in service,,2024-03-09T14:30,fail,now,"
                                               "overdue",
                            std::string(TWO) + ",,Ward 3,,30,in service,,2024-03-04T14:30,pass,"
                                               "2024-04-03,overdue"));
    // 40 days after its pass, and on its last day, it is listed; a day before, not.
    const Result due = on("2024-04-13", {"due", "-f", "csv"});
    EXPECT_EQ(due.status, EXIT_DUE);
    EXPECT_EQ(split_lines(due.out).size(), 3u);
    EXPECT_EQ(on("2024-04-03", {"due", "-f", "csv"}).status, EXIT_DUE);
    ASSERT_EQ(run({"thermometers", "set", ONE, "--status", "retired"}).status, EXIT_DONE);
    const Result before = on("2024-04-02", {"due", "-f", "csv"});
    EXPECT_EQ(before.status, EXIT_DONE) << before.out;
    EXPECT_THAT(split_lines(before.out), testing::SizeIs(1));
    const Result soon = on("2024-04-02", {"due", "--within", "1", "-f", "json"});
    EXPECT_EQ(soon.status, EXIT_DUE);
    EXPECT_THAT(soon.out, HasSubstr("\"serial\":\"AB00000000000002\""));
    EXPECT_THAT(soon.out, HasSubstr("\"next_due\":\"2024-04-03\",\"due\":\"due soon\"}"));
    // The meter's own calibration past its day: listed first, and told before a read.
    ASSERT_EQ(run({"config", "reference.due", "2024-01-31"}).status, EXIT_DONE);
    const Result meter = on("2024-04-02", {"due", "-f", "csv"});
    EXPECT_EQ(meter.status, EXIT_DUE);
    ASSERT_EQ(split_lines(meter.out).size(), 2u);
    EXPECT_THAT(split_lines(meter.out)[1], testing::StartsWith("meter,"));
    const Result read = on("2024-04-02", {"read", "--quiet"});
    EXPECT_EQ(read.status, EXIT_DONE) << read.err;
    EXPECT_THAT(read.err, HasSubstr("The meter's own calibration expired on 2024-01-31"));
    // A read of the retired one keeps its checks and says so.
    const Result retired =
        run({"read", "--quiet", "--history", "-o", (top / "again.csv").string()});
    EXPECT_EQ(retired.status, EXIT_DONE);
    EXPECT_THAT(retired.err, HasSubstr("thermometer AB00000000000001 is retired in the register"));
    EXPECT_THAT(retired.err, testing::Not(HasSubstr("AB00000000000002")));
}

TEST_F(RegisterTool, AChangeIsAnAuditEventAndVerifyStaysIntact) {
    const Result set = run({"thermometers", "set", "ab00000000000002", "--interval", "30"});
    ASSERT_EQ(set.status, EXIT_DONE) << set.err;
    EXPECT_EQ(set.err, "kx2740: AB00000000000002: interval was '365', is '30'\n");
    const Result audit = run({"history", "audit", "-f", "json"});
    EXPECT_THAT(split_lines(audit.out).back(),
                HasSubstr("\"kind\":\"thermometer changed\",\"details\":{\"serial\":"
                          "\"AB00000000000002\",\"field\":\"interval\",\"old\":\"365\",\"new\":"
                          "\"30\",\"origin\":\"kx2740 thermometers set\"}"));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
    // Usage errors change nothing.
    EXPECT_EQ(run({"thermometers", "set", TWO, "--status", "lost"}).status, EXIT_USAGE);
    EXPECT_EQ(run({"thermometers", "set", "12", "--interval", "30"}).status, EXIT_USAGE);
    EXPECT_EQ(run({"thermometers", "set", TWO}).status, EXIT_USAGE);
    EXPECT_EQ(run({"thermometers", "--interval", "3"}).status, EXIT_USAGE);
    EXPECT_EQ(run({"due", "--within", "-1"}).status, EXIT_USAGE);
    EXPECT_EQ(split_lines(run({"history", "audit", "-f", "csv"}).out).size(), 6u);
    // Behind the program's back: verify names the entry.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "DROP TRIGGER thermometers_never_changed;"
                           "UPDATE thermometers SET status = 'retired' WHERE version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    const Result broken = run({"history", "verify"});
    EXPECT_EQ(broken.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(broken.out, testing::StartsWith("thermometer AB00000000000002 version 2 does not "
                                                "match"));
}

TEST_F(RegisterTool, AnImportNamesItsBadLinesAndTakesNothingOrAll) {
    const fs::path bad = top / "register.csv";
    std::ofstream(bad) << "serial,model,interval,status\n"
                       << ONE << ",IR-7,30,in service\n"
                       << TWO << ",IR-7,thirty,in service\n";
    const Result refused = run({"thermometers", "import", bad.string()});
    EXPECT_EQ(refused.status, EXIT_NO_INPUT);
    EXPECT_THAT(refused.err, HasSubstr(bad.string() + ": line 3: interval:"));
    EXPECT_THAT(run({"thermometers", "export"}).out, testing::Not(HasSubstr("IR-7")));
    // The export goes back in as it is, and a changed copy changes only what differs.
    const fs::path exported = top / "export.csv";
    std::string text = run({"thermometers", "export"}).out;
    text.replace(text.find(",,,,365,in service,,2024-03-04"), 8, ",IR-9,,,90,");
    std::ofstream(exported) << text;
    const Result taken = run({"thermometers", "import", exported.string()});
    EXPECT_EQ(taken.status, EXIT_DONE) << taken.err;
    EXPECT_THAT(taken.err, HasSubstr(": 2 changes to the register"));
    EXPECT_THAT(run({"thermometers", "-f", "csv"}).out,
                HasSubstr(std::string(TWO) + ",IR-9,,,90,in service,,2024-03-04T14:30,pass"));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

} // namespace
