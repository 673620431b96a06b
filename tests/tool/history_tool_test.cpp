// kx2740 read --history and kx2740 history against the simulated meter
// through the production channel: each record kept once, a verdict per
// thermometer, older CSVs taken in once, and a history that fails never
// costs the read its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <pwd.h>
#include <sqlite3.h>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "device/usb_id.h"
#include "history/history_audit.h"
#include "protocol/record.h"
#include "protocol/record_rows.h"
#include "sim/sim_meter.h"
#include "tests/support/damaged_history.h"
#include "tests/support/tool_run.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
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

// What `kx2740 config` lists after the two limits while nothing is set.
const std::string DOCUMENT_KEYS =
    "lab.name=\nlab.address=\nreference.id=\n"
    "reference.certificate=\nreference.calibrated=\nreference.due=\n"
    "reference.uncertainty=\nreference.coverage=2\nreference.traceability=\n"
    "decision.rule=manual\nlab.site=\nlab.conditions=\nreport.method=\n"
    "report.paper=a4\nreport.prefix=\napprove.accounts=\n";

// What a command prints (stdout and stderr), and its exit status.
Result shell(const std::string& command) {
    Result r;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        r.out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string pdf_text(const fs::path& pdf) {
    return shell(std::string(PDFTOTEXT) + " -layout '" + pdf.string() + "' -").out;
}

// The rows of a document's table as pdftotext -layout lays them out:
// number, (a read's: the thermometer,) date and time, reference, reading,
// error, limit, verdict.
Lines pdf_rows(const std::string& text) {
    static const std::regex row(
        R"(^\s*(\d+)\s+(?:[0-9A-F]{16}\s+)?(\d{4}-\d\d-\d\d \d\d:\d\d)\s+(-?\d+\.\d\d)\s+(-?\d+\.\d\d))"
        R"(\s+(-?\d+\.\d\d)(?:\s+(?:\d+\.\d\d \([0-9.]+\)|\xE2\x80\x93))?\s+(-?\d+\.\d\d)\s+(pass|fail|conditional)\b)");
    Lines rows;
    for (const std::string& line : split_lines(text)) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            rows.push_back(m[2].str() + "," + m[3].str() + "," + m[4].str() + "," + m[5].str() +
                           "," + m[6].str() + "," + m[7].str());
        }
    }
    return rows;
}

// A CSV line's cells (no quoted commas in the columns read here).
std::vector<std::string> csv_cells(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) {
        out.push_back(cell);
    }
    return out;
}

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
    // The laboratory and the reference a certificate cannot be issued without.
    void set_certificate_keys() {
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"lab.name", "North Lab"}, {"lab.address", "1 Main Street"}}) {
            ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
        }
        if (run({"config", "reference.id"}).out == "\n") {
            ASSERT_EQ(run({"config", "reference.id", "BB-7"}).status, EXIT_DONE);
        }
    }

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

    // The files beside the history that a damaged one was moved to.
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("history.sqlite3.damaged-") && !name.ends_with("-wal") &&
                !name.ends_with("-shm")) {
                found.push_back(e.path());
            }
        }
        return found;
    }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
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
                                  "guard_band,verdict,decided,rule"));
    EXPECT_THAT(split_lines(kept.out)[1],
                testing::MatchesRegex(".*,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2},"
                                      ".*"));
    // The read shows -0.3 for a check that fails at 0.3; the history shows why.
    EXPECT_THAT(verdict_columns(kept.out),
                ElementsAre("difference_hundredths,limit,guard_band,verdict,decided,rule",
                            "0.30,0.30,0.00,pass,check,tolerance=0.3 guard-band=0",
                            "-0.31,0.30,0.00,fail,check,tolerance=0.3 guard-band=0",
                            "-0.12,0.30,0.00,pass,check,tolerance=0.3 guard-band=0",
                            "-0.12,0.30,0.00,pass,check,tolerance=0.3 guard-band=0"));
    const Result json = run({"history", "records", "-f", "json", "-u", "F"});
    ASSERT_EQ(json.status, EXIT_DONE) << json.err;
    ASSERT_EQ(split_lines(json.out).size(), 4u);
    EXPECT_THAT(json.out,
                HasSubstr("\"difference\":0.5,\"unit\":\"F\",\"serial\":\"AB00000000000001\""));
    EXPECT_THAT(json.out, HasSubstr(",\"difference_hundredths\":0.54,\"limit\":0.54,"
                                    "\"guard_band\":0.00,\"verdict\":\"pass\",\"decided\":"
                                    "\"check\",\"rule\":\"tolerance=0.3 guard-band=0\","
                                    "\"origin\":\"meter\"}"));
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
    EXPECT_EQ(defaults.out, "tolerance=0.3\nguard-band=0\nserver.service=\n" + DOCUMENT_KEYS +
                                "due.interval=365\nmeter.id=\n");
    EXPECT_FALSE(fs::exists(file));
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string before = run({"history"}).out;
    const Result set = run({"config", "tolerance", "35.5..38.0=0.2,0.3"});
    ASSERT_EQ(set.status, EXIT_DONE) << set.err;
    EXPECT_THAT(set.err, HasSubstr("tolerance: '0.3' \u2192 '35.5..38.0=0.2,0.3'"));
    ASSERT_EQ(run({"config", "guard-band", "0.01"}).status, EXIT_DONE);
    EXPECT_EQ(run({"config", "tolerance"}).out, "35.5..38.0=0.2,0.3\n");
    EXPECT_EQ(run({"config"}).out,
              "tolerance=35.5..38.0=0.2,0.3\nguard-band=0.01\nserver.service=\n" + DOCUMENT_KEYS +
                  "due.interval=365\nmeter.id=\n");
    // The same value again is no change.
    EXPECT_THAT(run({"config", "guard-band", "0.01"}).err,
                HasSubstr("guard-band is '0.01' already"));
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
                ElementsAre(testing::_, "0.20,0.20,0.01,conditional,check,\"tolerance=35.5..38.0="
                                        "0.2,0.3 guard-band=0.01\""));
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
    EXPECT_THAT(intact.out, testing::MatchesRegex("4 records and 7 events, chain intact\n"
                                                "chain head: seq [0-9]+, link [0-9a-f]{64}\n"));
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

// A certificate is the history's checks of one thermometer: its rows are
// `history records` of that serial, the settings are printed, and it is an
// event with its number and the SHA-256 of the file written. Numbers never
// repeat; a file there is never replaced without --force.
TEST_F(HistoryTool, ACertificateShowsTheKeptChecksAndIsRecordedWithItsNumberAndHash) {
    // Thermometer 1: three checks, the last one failed; thermometer 2 apart.
    // The lab and its reference are set before the checks are kept: each
    // check prints the reference in force when it was kept.
    plug_meter({check(1, 4, 30), check(2, 4, -12), check(1, 6, 5), check(1, 9, -31)});
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"lab.name", "North Lab"},
                                                          {"lab.address", "1 Main Street"},
                                                          {"reference.id", "BB-7"},
                                                          {"reference.certificate", "DKD-4711"},
                                                          {"reference.due", "2024-03-05"},
                                                          {"report.prefix", "NL-"}}) {
        const Result set = run({"config", key, value});
        ASSERT_EQ(set.status, EXIT_DONE) << key << ": " << set.err;
    }
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string serial = "AB00000000000001";
    const fs::path pdf = top / "certificate.pdf";
    const Result made = run({"history", "certificate", "--serial", serial, "-o", pdf.string()});
    ASSERT_EQ(made.status, EXIT_DONE) << made.err;
    EXPECT_THAT(made.err, HasSubstr("certificate NL-000001, 3 checks"));
    struct stat st {};
    ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Its rows are the history's records of that thermometer, in order.
    const Lines records =
        split_lines(run({"history", "records", "--serial", serial, "-f", "csv"}).out);
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::string> heading = csv_cells(records[0]);
    const auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < heading.size(); ++i) {
            if (heading[i].starts_with(name)) {
                return i;
            }
        }
        ADD_FAILURE() << "no column " << name;
        return std::size_t{0};
    };
    Lines expected;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::vector<std::string> c = csv_cells(records[i]);
        expected.push_back(c[column("Date")] + " " + c[column("Time")].substr(0, 5) + "," +
                           c[column("BlackBody")] + "," + c[column("Target")] + "," +
                           c[column("difference_hundredths")] + "," + c[column("limit")] + "," +
                           c[column("verdict")]);
    }
    const std::string text = pdf_text(pdf);
    // The CSV's temperatures are tenths (cut off), the certificate's hundredths.
    Lines shown;
    for (const std::string& row : pdf_rows(text)) {
        std::vector<std::string> c = csv_cells(row);
        c[1].pop_back();
        c[2].pop_back();
        shown.push_back(c[0] + "," + c[1] + "," + c[2] + "," + c[3] + "," + c[4] + "," + c[5]);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(pdf_rows(text)[1], "2024-03-06 14:30,36.95,37.00,0.05,0.30,pass");
    EXPECT_THAT(expected.back(), testing::EndsWith(",fail"));
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    for (const std::string& shown : std::vector<std::string>{
             "Certificate of verification", "Certificate No. NL-000001", "North Lab",
             "1 Main Street", "BB-7", "DKD-4711", "2024-03-05", serial.c_str(),
             "1 of 3 checks failed.", "Authorised by", std::string(me->pw_name)}) {
        EXPECT_THAT(text, HasSubstr(shown));
    }

    // The event names the number and the SHA-256 of the file's bytes.
    const std::string sha = shell("sha256sum '" + pdf.string() + "'").out.substr(0, 64);
    const Lines audit = split_lines(run({"history", "audit", "-f", "json"}).out);
    ASSERT_FALSE(audit.empty());
    EXPECT_THAT(audit.back(), HasSubstr("\"kind\":\"certificate\""));
    EXPECT_THAT(audit.back(), HasSubstr("\"serial\":\"" + serial + "\""));
    EXPECT_THAT(audit.back(), HasSubstr("\"number\":\"NL-000001\""));
    EXPECT_THAT(audit.back(), HasSubstr("\"sha256\":\"" + sha + "\""));

    // A file there stays as it is without --force, and no number is used up.
    const Result again = run({"history", "certificate", "--serial", serial, "-o", pdf.string()});
    EXPECT_EQ(again.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(again.err, HasSubstr("exists (--force replaces it)"));
    EXPECT_EQ(shell("sha256sum '" + pdf.string() + "'").out.substr(0, 64), sha);
    // The next ones take the next numbers: a period, the other thermometer.
    const Result period =
        run({"history", "certificate", "--serial", serial, "--since", "2024-03-05", "--until",
             "2024-03-08", "-o", pdf.string(), "--force"});
    ASSERT_EQ(period.status, EXIT_DONE) << period.err;
    EXPECT_THAT(period.err, HasSubstr("certificate NL-000002, 1 check "));
    const std::string periodText = pdf_text(pdf);
    EXPECT_THAT(pdf_rows(periodText), ElementsAre("2024-03-06 14:30,36.95,37.00,0.05,0.30,pass"));
    EXPECT_THAT(periodText, HasSubstr("from 2024-03-05 until 2024-03-08"));
    // The reference was due the day before that check.
    EXPECT_THAT(periodText, HasSubstr("reference overdue"));
    const Result other = run({"history", "certificate", "--serial", "ab00000000000002", "-o",
                              (top / "other.pdf").string()});
    ASSERT_EQ(other.status, EXIT_DONE) << other.err;
    EXPECT_THAT(other.err, HasSubstr("certificate NL-000003, 1 check "));
    const Lines events = split_lines(run({"history", "audit", "-f", "csv"}).out);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& l) { return l.find(",certificate,") != l.npos; }),
              3);
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// Each check keeps the reference in force when it was kept: a certificate
// issued again after the reference changed says what the earlier checks
// were made against, with their overdue notes, and a later check names the
// new one.
TEST_F(HistoryTool, ACertificateKeepsTheReferenceEachCheckWasMadeAgainst) {
    const auto config = [&](const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [key, value] : values) {
            const Result set = run({"config", key, value});
            ASSERT_EQ(set.status, EXIT_DONE) << key << ": " << set.err;
        }
    };
    set_certificate_keys();
    config({{"reference.id", "BB-7"},
            {"reference.certificate", "DKD-4711"},
            {"reference.calibrated", "2023-02-01"},
            {"reference.due", "2024-03-05"}});
    plug_meter({check(1, 4, 30), check(1, 6, 5)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string serial = "AB00000000000001";
    const auto certificate = [&](const std::string& name) {
        const fs::path pdf = top / name;
        const Result made = run({"history", "certificate", "--serial", serial, "-o", pdf.string()});
        EXPECT_EQ(made.status, EXIT_DONE) << made.err;
        return pdf_text(pdf);
    };
    // The rows with a note: the check of the 6th was made after the due day
    // (the note's "(due ...)" wraps to the next line).
    const auto overdue_rows = [](const std::string& text) {
        Lines rows;
        const Lines lines = split_lines(text);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            static const std::regex due(R"(reference overdue\s+\(due\s+(\d{4}-\d\d-\d\d)\))");
            std::smatch m;
            const std::string two = lines[i] + " " + lines[i + 1];
            if (lines[i].find("reference overdue") != std::string::npos &&
                std::regex_search(two, m, due)) {
                rows.push_back(lines[i].substr(lines[i].find("2024-"), 16) + " overdue (due " +
                               m[1].str() + ")");
            }
        }
        return rows;
    };
    const std::string first = certificate("first.pdf");
    config({{"reference.id", "BB-8"},
            {"reference.certificate", "PTB-0815"},
            {"reference.calibrated", "2024-12-01"},
            {"reference.due", "2025-12-01"}});
    const std::string again = certificate("again.pdf");
    for (const std::string* text : {&first, &again}) {
        EXPECT_THAT(*text, HasSubstr("BB-7"));
        EXPECT_THAT(*text, HasSubstr("DKD-4711"));
        EXPECT_THAT(*text, HasSubstr("2023-02-01"));
        EXPECT_THAT(*text, Not(HasSubstr("BB-8")));
        EXPECT_THAT(*text, Not(HasSubstr("PTB-0815")));
        EXPECT_THAT(overdue_rows(*text), ElementsAre("2024-03-06 14:30 overdue (due 2024-03-05)"));
    }
    // A check kept since is made against the new reference: each field
    // names the checks it holds for.
    sim::reset();
    plug_meter({check(1, 4, 30), check(1, 6, 5), check(1, 9, -31)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string both = certificate("both.pdf");
    for (const char* shown : {"BB-7: checks 1\u20132", "BB-8: check 3", "DKD-4711: checks 1\u20132",
                              "PTB-0815: check 3", "2024-12-01: check 3"}) {
        EXPECT_THAT(both, HasSubstr(shown));
    }
    EXPECT_THAT(overdue_rows(both), ElementsAre("2024-03-06 14:30 overdue (due 2024-03-05)"));
}

// read --clear records its clear as kx2740 clear does: with --history it
// names the read that kept what it erased.
TEST_F(HistoryTool, ReadClearRecordsItsClearAndTheReadThatKeptWhatItErased) {
    struct Case {
        bool history;
        const char* says;
    };
    const Case cases[] = {
        {true, "\"erased\":4,\"after_complete_read\":true,\"kept_by_read\":1}"},
        {false, "\"erased\":4,\"after_complete_read\":false,\"kept_by_read\":-1}"},
    };
    for (const Case& c : cases) {
        fs::remove_all(file.parent_path());
        sim::reset();
        plug_meter();
        std::vector<std::string> args = {
            "read", "--quiet", "--clear", "-o", (top / "read.csv").string(), "--force"};
        if (c.history) {
            args.push_back("--history");
        }
        const Result r = run(args);
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_EQ(run({"count"}).out, "0\n");
        const Lines audit = split_lines(run({"history", "audit", "-f", "csv"}).out);
        ASSERT_FALSE(audit.empty());
        EXPECT_THAT(audit.back(), HasSubstr(",clear,"));
        EXPECT_THAT(audit.back(), HasSubstr("\"\"source\"\":\"\"kx2740\"\""));
        std::string says = c.says;
        // The CSV doubles the quotes of the details.
        for (std::size_t at = 0; (at = says.find('"', at)) != std::string::npos; at += 2) {
            says.insert(at, "\"");
        }
        EXPECT_THAT(audit.back(), HasSubstr(says)) << c.history;
    }
}

// With the lab's server set, a document's number carries the station's
// short id: two stations never give the same number.
TEST_F(HistoryTool, WithALabServerEachStationsNumbersCarryItsShortId) {
    std::vector<std::string> numbers;
    for (const char* station : {"share", "share2"}) {
        ::setenv("XDG_DATA_HOME", (top / station).c_str(), 1);
        sim::reset();
        plug_meter();
        ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
        ASSERT_EQ(run({"config", "report.prefix", "NL-"}).status, EXIT_DONE);
        set_certificate_keys();
        const auto issue = [&] {
            const Result made = run({"history", "certificate", "--serial", "AB00000000000001", "-o",
                                     (top / station).string() + "/c.pdf", "--force"});
            EXPECT_EQ(made.status, EXIT_DONE) << made.err;
            std::smatch m;
            static const std::regex number("certificate (\\S+),");
            return std::regex_search(made.err, m, number) ? m[1].str() : std::string();
        };
        EXPECT_EQ(issue(), "NL-000001");
        ASSERT_EQ(run({"config", "server.service", "lab"}).status, EXIT_DONE);
        const std::string withStation = issue();
        EXPECT_THAT(withStation, testing::MatchesRegex("NL-[0-9A-F]{8}-000002"));
        // The station's id, as the server knows it, begins with those digits.
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((top / station / "KX-2740 Memory Reader" / "history.sqlite3").c_str(),
                            &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT upper(value) FROM settings WHERE key = 'station-id'",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_EQ(withStation.substr(3, 8), id.substr(0, 8));
        numbers.push_back(withStation);
    }
    EXPECT_NE(numbers[0], numbers[1]);
}

// A damaged history moved aside hands its settings and its documents'
// sequence to the new file's first event: the read is judged by the lab's
// limit, not the defaults, and the next certificate takes the next number
// with the lab's prefix.
TEST_F(HistoryTool, ADamagedHistoryHandsItsSettingsAndNumbersToTheNewFile) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"tolerance", "0.5"}, {"report.prefix", "NL-"}, {"reference.id", "BB-7"}}) {
        ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
    }
    set_certificate_keys();
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string serial = "AB00000000000001";
    const Result first =
        run({"history", "certificate", "--serial", serial, "-o", (top / "1.pdf").string()});
    ASSERT_THAT(first.err, HasSubstr("certificate NL-000001,"));
    // The index of the records' key, which every record of a read looks up.
    damage_page_of(file.string(), "sqlite_autoindex_records_1");

    const Result read = run({"read", "--quiet", "--history"});
    EXPECT_EQ(read.status, EXIT_DONE) << read.err;
    EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), 1) << read.err;
    EXPECT_THAT(read.err, HasSubstr("was damaged: it was moved to"));
    EXPECT_THAT(read.err, Not(HasSubstr("not judged")));
    ASSERT_EQ(moved_aside().size(), 1u);
    EXPECT_EQ(run({"config", "tolerance"}).out, "0.5\n");
    EXPECT_EQ(run({"config", "report.prefix"}).out, "NL-\n");
    const Lines audit = split_lines(run({"history", "audit", "-f", "json"}).out);
    const auto moved = std::find_if(audit.begin(), audit.end(), [](const std::string& l) {
        return l.find("\"kind\":\"damaged file moved aside\"") != std::string::npos;
    });
    ASSERT_NE(moved, audit.end());
    for (const char* carried : {"\"settings\":\"recovered\"", "\"setting.tolerance\":\"0.5\"",
                                "\"setting.report.prefix\":\"NL-\"", "\"last_document\":1}"}) {
        EXPECT_THAT(*moved, HasSubstr(carried));
    }
    // The check that fails at 0.3 passes at the lab's 0.5.
    EXPECT_THAT(verdict_columns(run({"history", "records", "--serial", serial}).out),
                ElementsAre(testing::_, "0.30,0.50,0.00,pass,check,tolerance=0.5 guard-band=0", "-0.31,0.50,0.00,pass,check,tolerance=0.5 guard-band=0"));
    const fs::path pdf = top / "2.pdf";
    const Result next = run({"history", "certificate", "--serial", serial, "-o", pdf.string()});
    EXPECT_THAT(next.err, HasSubstr("certificate NL-000002,"));
    EXPECT_THAT(pdf_text(pdf), HasSubstr("BB-7"));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// Nothing left to read in the damaged file: the checks are kept as not
// judged, said once, until the tolerance is set (even to the value shown).
// A command that only reads moves such a file aside all the same, and the
// new file's first event says so.
TEST_F(HistoryTool, AHistoryWithNoSettingsLeftKeepsItsChecksNotJudgedUntilTheyAreSet) {
    const auto write_garbage = [&] {
        fs::create_directories(file.parent_path());
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        std::ofstream(file) << std::string(8192, 'x');
    };
    struct Case {
        std::vector<std::string> args;
    };
    std::size_t aside = 0;
    for (const Case& c : std::vector<Case>{{{"history"}}, {{"history", "verify"}}}) {
        write_garbage();
        const Result r = run(c.args);
        EXPECT_THAT(r.err, HasSubstr("a new one started")) << c.args.back();
        EXPECT_THAT(r.err, HasSubstr("not judged")) << c.args.back();
        EXPECT_EQ(moved_aside().size(), ++aside);
        const Lines audit = split_lines(run({"history", "audit", "-f", "csv"}).out);
        EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                                [](const std::string& l) {
                                    return l.find(",damaged file moved aside,") != l.npos &&
                                           l.find("none could be read") != l.npos;
                                }),
                  1)
            << c.args.back();
    }
    write_garbage();
    plug_meter();
    const Result read = run({"read", "--quiet", "--history"});
    EXPECT_EQ(read.status, EXIT_DONE) << read.err;
    EXPECT_THAT(read.err, HasSubstr("No settings could be read from it"));
    EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), 1) << read.err;
    const std::string serial = "AB00000000000001";
    EXPECT_THAT(verdict_columns(run({"history", "records", "--serial", serial}).out),
                ElementsAre(testing::_, testing::StartsWith("0.30,0.00,0.00,not judged,check,"),
                            testing::StartsWith("-0.31,0.00,0.00,not judged,check,")));
    // Read again, nothing more is said; set, a new check is judged.
    EXPECT_THAT(run({"read", "--quiet", "--history"}).err, IsEmpty());
    ASSERT_EQ(run({"config", "tolerance", "0.3"}).status, EXIT_DONE);
    sim::reset();
    plug_meter({check(3, 10, 20)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    EXPECT_THAT(verdict_columns(run({"history", "records", "--serial", "AB00000000000003"}).out),
                ElementsAre(testing::_, "0.20,0.30,0.00,pass,check,tolerance=0.3 guard-band=0"));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// The server's commands without a server to ask: what they need, and a
// password never taken on the command line.
TEST_F(HistoryTool, TheServersCommandsSayWhatTheyNeed) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"history", "server-init", "--add-station", "station1"},
         EXIT_USAGE,
         "history server-init needs --service NAME"},
        {{"history", "server-init", "--service", "lab", "--station-id", "x"},
         EXIT_USAGE,
         "history server-init needs --add-station ROLE with --station-id"},
        {{"history", "sync", "--service", "lab"},
         EXIT_USAGE,
         "--service goes with history server-init"},
        {{"history", "sync", "--add-station", "station1"},
         EXIT_USAGE,
         "--add-station goes with history server-init"},
        {{"history", "server-init", "--service", "host=db password=x", "--add-station", "s"},
         EXIT_USAGE,
         "--service: a password is never kept"},
        {{"history", "server-init", "--service", "lab", "--add-station", "s", "--all-stations"},
         EXIT_USAGE,
         "takes --service, --add-station and --station-id only"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_THAT(r.err, Not(HasSubstr("password=x")));
    }
}

TEST_F(HistoryTool, ACertificateNeedsChecksASerialAFileAndAPaperItKnows) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"lab.name", "North Lab"},
                                                          {"lab.address", "1 Main Street"},
                                                          {"reference.id", "BB-7"}}) {
        ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
    }
    const std::string out = (top / "c.pdf").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"history", "certificate", "-o", out}, EXIT_USAGE, "needs --serial"},
        {{"history", "certificate", "--serial", "AB00000000000001"}, EXIT_USAGE, "-o FILE"},
        {{"history", "records", "-o", out}, EXIT_USAGE, "-o goes with history certificate"},
        {{"history", "certificate", "--serial", "AB00000000000001", "--until", "2024-02-30", "-o",
          out},
         EXIT_USAGE,
         "--until takes a date"},
        {{"history", "certificate", "--serial", "AB00000000000009", "-o", out},
         EXIT_NO_INPUT,
         "no check of thermometer AB00000000000009"},
        {{"history", "certificate", "--serial", "AB00000000000001", "--until", "2024-03-01", "-o",
          out},
         EXIT_NO_INPUT,
         "in that period"},
        {{"config", "report.paper", "a5"}, EXIT_USAGE, "report.paper takes a4 or letter"},
        {{"config", "reference.due", "soon"}, EXIT_USAGE, "reference.due: a day as YYYY-MM-DD"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }
    EXPECT_FALSE(fs::exists(out));
    // A paper the settings table holds but no event set: the history does
    // not verify, and nothing is issued until the table is as its events say.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "INSERT OR REPLACE INTO settings VALUES('report.paper', 'a5')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const Result paper = run({"history", "certificate", "--serial", "AB00000000000001", "-o", out});
    EXPECT_EQ(paper.status, EXIT_CHAIN_BROKEN);
    EXPECT_THAT(paper.err, HasSubstr("setting report.paper: it is 'a5', but no event set it"));
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM settings WHERE key = 'report.paper'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_EQ(run({"config", "report.paper", "letter"}).status, EXIT_DONE);
    const Result letter =
        run({"history", "certificate", "--serial", "AB00000000000001", "-o", out});
    ASSERT_EQ(letter.status, EXIT_DONE) << letter.err;
    // The number the refused one did not take.
    EXPECT_THAT(letter.err, HasSubstr("certificate 000001,"));
    EXPECT_THAT(shell(std::string(PDFINFO) + " '" + out + "'").out, HasSubstr("612 x 792 pts"));
}

// The text with every run of blanks and line breaks made one space, so
// that a wrapped paragraph reads as one line.
std::string flat(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\f';
        if (!blank || (!out.empty() && out.back() != ' ')) {
            out.push_back(blank ? ' ' : c);
        }
    }
    return out;
}

// Without the laboratory's name and address and the reference, no
// certificate is issued and no number is used up; the message names what
// to set.
TEST_F(HistoryTool, ACertificateIsNotIssuedWithoutTheLabAndTheReferenceAndUsesNoNumber) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const std::string out = (top / "c.pdf").string();
    struct Case {
        const char* key; // set before this attempt
        const char* value;
        const char* says;
    };
    const Case cases[] = {
        {nullptr, nullptr, "without lab.name, lab.address and reference.id: set them first"},
        {"lab.address", "1 Main Street", "without lab.name and reference.id: set them first"},
        {"lab.name", "North Lab", "without reference.id: set it first"},
    };
    for (const Case& c : cases) {
        if (c.key != nullptr) {
            ASSERT_EQ(run({"config", c.key, c.value}).status, EXIT_DONE);
        }
        const Result r = run({"history", "certificate", "--serial", "AB00000000000001", "-o", out});
        EXPECT_EQ(r.status, EXIT_NO_INPUT) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_FALSE(fs::exists(out));
    }
    ASSERT_EQ(run({"config", "reference.id", "BB-7"}).status, EXIT_DONE);
    const Result made = run({"history", "certificate", "--serial", "AB00000000000001", "-o", out});
    ASSERT_EQ(made.status, EXIT_DONE) << made.err;
    EXPECT_THAT(made.err, HasSubstr("certificate 000001,"));
}

// With decision.rule guarded a check is judged with w = U at its
// blackbody's temperature, and kept so; the certificate prints U (k) on
// each row, names guarded acceptance with its risk, and prints the place,
// the customer, the item from the register, the method, the conditions
// and the traceability.
TEST_F(HistoryTool, AGuardedRuleJudgesWithUAndTheCertificatePrintsItWithEveryField) {
    // Guarded acceptance needs a stated U, and U stays while it is guarded.
    const Result early = run({"config", "decision.rule", "guarded"});
    EXPECT_EQ(early.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(early.err, HasSubstr("set reference.uncertainty first"));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"reference.uncertainty", "35.0..38.0=0.05,0.08"},
             {"decision.rule", "guarded"},
             {"lab.name", "North Lab"},
             {"lab.address", "1 Main Street"},
             {"lab.site", "Bench 2, room 101"},
             {"lab.conditions", "23 \u00b1 2 \u2103"},
             {"report.method", "WI-17 rev. 3"},
             {"reference.id", "BB-7"},
             {"reference.certificate", "DKD-4711"},
             {"reference.traceability", "Calibrated by Example Calibration Service."}}) {
        const Result set = run({"config", key, value});
        ASSERT_EQ(set.status, EXIT_DONE) << key << ": " << set.err;
    }
    EXPECT_EQ(run({"config", "reference.uncertainty", ""}).status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(run({"config", "reference.coverage", "0"}).status, EXIT_USAGE);
    // 0.30 and -0.31 against 0.3 with w = 0.05: conditional, not pass or fail.
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    ASSERT_EQ(run({"thermometers", "set", "AB00000000000001", "--owner", "City Hospital", "--model",
                   "IR-200", "--location", "Ward 3"})
                  .status,
              EXIT_DONE);
    const Lines records =
        split_lines(run({"history", "records", "--serial", "AB00000000000001", "-f", "json"}).out);
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& record : records) {
        EXPECT_THAT(record, HasSubstr("\"limit\":0.30,\"guard_band\":0.05,"
                                      "\"verdict\":\"conditional\",\"decided\":\"check\","
                                      "\"rule\":\"tolerance=0.3 guard-band=0 "
                                      "uncertainty=35.0..38.0=0.05,0.08 k=2 decision=guarded\""));
    }
    const fs::path pdf = top / "c.pdf";
    const Result made =
        run({"history", "certificate", "--serial", "AB00000000000001", "-o", pdf.string()});
    ASSERT_EQ(made.status, EXIT_DONE) << made.err;
    const std::string layout = pdf_text(pdf);
    EXPECT_THAT(pdf_rows(layout), ElementsAre(testing::EndsWith(",0.30,conditional"),
                                              testing::EndsWith(",0.30,conditional")));
    std::size_t rowsWithU = 0;
    for (const std::string& line : split_lines(layout)) {
        rowsWithU += line.find("0.05 (2)") != std::string::npos &&
                     line.find("conditional") != std::string::npos;
    }
    EXPECT_EQ(rowsWithU, 2u);
    const std::string text = flat(layout);
    for (const char* shown :
         {"Place of the checks Bench 2, room 101", "Owner City Hospital", "Model IR-200",
          "Location Ward 3", "Status in service", "Procedure WI-17 rev. 3",
          "Conditions 23 \u00b1 2 \u2103", "traceable through the reference BB-7",
          "under calibration certificate DKD-4711. Calibrated by Example Calibration Service.",
          "Guarded acceptance (w = U): checks 1\u20132",
          "With k = 2 the probability of false acceptance of a passed check is below 2.5 %.",
          "Uncertainty U (k) 0.05 \u2103 (k = 2): checks 1\u20132"}) {
        EXPECT_THAT(text, HasSubstr(shown));
    }
}

// A replacement names the certificate it replaces and why, and withdraws
// it; a withdrawal is an event; history documents lists each document's
// state; the events keep the file's absolute path.
TEST_F(HistoryTool, AReplacementWithdrawsTheOneItReplacesAndDocumentsTellEachState) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"lab.name", "North Lab"},
                                                          {"lab.address", "1 Main Street"},
                                                          {"reference.id", "BB-7"}}) {
        ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
    }
    // A relative -o: the event keeps where the file is.
    const fs::path before = fs::current_path();
    fs::current_path(top);
    const std::string serial = "AB00000000000001";
    const Result first = run({"history", "certificate", "--serial", serial, "-o", "first.pdf"});
    fs::current_path(before);
    ASSERT_EQ(first.status, EXIT_DONE) << first.err;
    EXPECT_THAT(split_lines(run({"history", "audit", "-f", "json"}).out).back(),
                HasSubstr("\"file\":\"" + (top / "first.pdf").string() + "\""));

    const std::string second = (top / "second.pdf").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> refused = {
        {{"history", "certificate", "--serial", serial, "-o", second, "--replaces", "000001"},
         EXIT_USAGE,
         "--replaces NUMBER and --reason TEXT go together"},
        {{"history", "certificate", "--serial", serial, "-o", second, "--replaces", "000009",
          "--reason", "typo"},
         EXIT_NO_INPUT,
         "no document 000009"},
        {{"history", "withdraw", "000001"}, EXIT_USAGE, "--reason is required"},
        {{"history", "records", "--reason", "x"}, EXIT_USAGE, "--reason goes with"},
    };
    for (const Case& c : refused) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }
    EXPECT_FALSE(fs::exists(second));
    const Result replaced = run({"history", "certificate", "--serial", serial, "-o", second,
                                 "--replaces", "000001", "--reason", "the owner was wrong"});
    ASSERT_EQ(replaced.status, EXIT_DONE) << replaced.err;
    EXPECT_THAT(replaced.err, HasSubstr("certificate 000002,"));
    EXPECT_THAT(flat(pdf_text(second)),
                HasSubstr("This certificate replaces certificate 000001, which is withdrawn. "
                          "Reason: the owner was wrong"));
    // What is replaced or withdrawn stays so.
    const Result again =
        run({"history", "certificate", "--serial", serial, "-o", (top / "third.pdf").string(),
             "--replaces", "000001", "--reason", "again"});
    EXPECT_EQ(again.status, EXIT_NO_INPUT);
    EXPECT_THAT(again.err, HasSubstr("document 000001 is replaced by 000002 already"));
    ASSERT_EQ(run({"history", "withdraw", "000002", "--reason", "checks redone"}).status,
              EXIT_DONE);
    const Result twice = run({"history", "withdraw", "000002", "--reason", "again"});
    EXPECT_EQ(twice.status, EXIT_NO_INPUT);
    EXPECT_THAT(twice.err, HasSubstr("document 000002 is withdrawn already"));
    ASSERT_EQ(
        run({"history", "certificate", "--serial", serial, "-o", (top / "third.pdf").string()})
            .status,
        EXIT_DONE);

    const Lines documents = split_lines(run({"history", "documents", "-f", "csv"}).out);
    ASSERT_EQ(documents.size(), 4u);
    EXPECT_EQ(documents[0], "number,kind,subject,issued,state,reason,approved_by,file,sha256,"
                            "approved_file,approved_sha256");
    const auto cells = [&](std::size_t row) {
        std::vector<std::string> c = csv_cells(documents[row]);
        c.resize(8);
        c[3] = c[3].empty() ? "" : "(time)";
        return c;
    };
    using Cells = std::vector<std::string>;
    EXPECT_EQ(cells(1), (Cells{"000001", "certificate", serial, "(time)", "replaced by 000002",
                               "the owner was wrong", "", (top / "first.pdf").string()}));
    EXPECT_EQ(cells(2), (Cells{"000002", "certificate", serial, "(time)", "withdrawn",
                               "checks redone", "", second}));
    EXPECT_EQ(cells(3), (Cells{"000003", "certificate", serial, "(time)", "issued", "", "",
                               (top / "third.pdf").string()}));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// Only an account that approve.accounts names may approve, and a refusal
// is an event; what is withdrawn is not approved.
TEST_F(HistoryTool, AnApprovalByAnAccountNotAllowedIsRefusedAndRecorded) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"lab.name", "North Lab"},
                                                          {"lab.address", "1 Main Street"},
                                                          {"reference.id", "BB-7"}}) {
        ASSERT_EQ(run({"config", key, value}).status, EXIT_DONE);
    }
    ASSERT_EQ(run({"history", "certificate", "--serial", "AB00000000000001", "-o",
                   (top / "c.pdf").string()})
                  .status,
              EXIT_DONE);
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    for (const char* allowed : {"", "someone-else, another"}) {
        ASSERT_EQ(run({"config", "approve.accounts", allowed}).status, EXIT_DONE);
        const Result r = run({"history", "approve", "000001", "--meaning", "approved"});
        EXPECT_EQ(r.status, EXIT_REFUSED) << r.err;
        EXPECT_THAT(r.err, HasSubstr("not approved: the account " + std::string(me->pw_name) +
                                     " may not approve certificates (approve.accounts)"));
        const std::string last = split_lines(run({"history", "audit", "-f", "json"}).out).back();
        EXPECT_THAT(last, HasSubstr("\"kind\":\"approval refused\""));
        EXPECT_THAT(last, HasSubstr("\"number\":\"000001\""));
    }
    EXPECT_FALSE(fs::exists(top / "c-approved.pdf"));
    EXPECT_EQ(run({"history", "approve", "000001"}).status, EXIT_USAGE);
    ASSERT_EQ(run({"history", "withdraw", "000001", "--reason", "wrong item"}).status, EXIT_DONE);
    const Result withdrawn = run({"history", "approve", "000001", "--meaning", "approved"});
    EXPECT_EQ(withdrawn.status, EXIT_NO_INPUT);
    EXPECT_THAT(withdrawn.err, HasSubstr("000001 is withdrawn already"));
}

// history reads lists the reads; history report --read ID is one read's
// checks of every thermometer, numbered from the same sequence.
TEST_F(HistoryTool, AReadReportHasEveryThermometerOfThatRead) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    sim::reset();
    plug_meter({check(3, 10, 20)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const Lines reads = split_lines(run({"history", "reads", "-f", "csv"}).out);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], "id,started,station,source,usb_serial,records,new");
    EXPECT_THAT(reads[1], testing::MatchesRegex("1,[0-9-]{10}T[0-9:]{8},[^,]*,kx2740,[^,]*,4,4"));
    EXPECT_THAT(reads[2], testing::MatchesRegex("2,.*,kx2740,[^,]*,1,1"));
    const fs::path pdf = top / "read.pdf";
    const Result made = run({"history", "report", "--read", "1", "-o", pdf.string()});
    ASSERT_EQ(made.status, EXIT_DONE) << made.err;
    EXPECT_THAT(made.err, HasSubstr("report 000001, 4 checks"));
    const std::string text = pdf_text(pdf);
    EXPECT_THAT(text, HasSubstr("Report of a read"));
    EXPECT_EQ(pdf_rows(text).size(), 4u);
    EXPECT_THAT(text, HasSubstr("AB00000000000001"));
    EXPECT_THAT(text, HasSubstr("AB00000000000002"));
    EXPECT_THAT(text, testing::Not(HasSubstr("AB00000000000003")));
    const std::string sha = shell("sha256sum '" + pdf.string() + "'").out.substr(0, 64);
    EXPECT_THAT(split_lines(run({"history", "audit", "-f", "json"}).out).back(),
                testing::AllOf(HasSubstr("\"kind\":\"report\""), HasSubstr("\"read\":1"),
                               HasSubstr("\"sha256\":\"" + sha + "\"")));
    const Result none = run({"history", "report", "--read", "9", "-o", pdf.string(), "--force"});
    EXPECT_EQ(none.status, EXIT_NO_INPUT);
    EXPECT_THAT(none.err, HasSubstr("no read 9"));
    EXPECT_EQ(run({"history", "report", "--read", "x", "-o", pdf.string()}).status, EXIT_USAGE);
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

// A line too long to be a record is passed over and named; a first line of
// any length is not read whole.
TEST_F(HistoryTool, ImportPassesOverLinesLongerThan64KiBAndNamesThem) {
    plug_meter();
    const Result read = run({"read", "--quiet"});
    ASSERT_EQ(read.status, EXIT_DONE) << read.err;
    const Lines lines = split_lines(read.out); // the header and 4 records
    const fs::path csv = top / "records.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        out << lines[0] << "\r\n" << lines[1] << "\r\n" << std::string(100 * 1024, '7') << "\r\n";
        out << lines[2] << "\r\n" << std::string(64 * 1024 + 1, ',') << "\n" << lines[3] << "\r\n";
    }
    const Result r = run({"history", "import", csv.string()});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_THAT(
        split_lines(r.err),
        ElementsAre("kx2740: " + csv.string() + ": 3 new records, 0 already kept, 2 lines left out",
                    "kx2740: " + csv.string() + ": line 3 and 1 more longer than 64 KiB, skipped"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 3u);
    // A first line of 1 GiB (of zeros, as from /dev/zero): no read's CSV.
    const fs::path zeros = top / "zeros.csv";
    std::ofstream(zeros).close();
    fs::resize_file(zeros, std::uintmax_t{1} << 30);
    const Result big = run({"history", "import", zeros.string()});
    EXPECT_EQ(big.status, EXIT_NO_INPUT);
    EXPECT_THAT(split_lines(big.err),
                ElementsAre("kx2740: " + zeros.string() +
                            " is not a read's CSV (its first line is longer than 64 KiB)"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 3u);
}

// Damage found at each step of a read where it can show: at the open (not
// a database), at the first record (whole first pages, garbage after), at
// a later record (only the record that the meter gives to the hundredth
// after an import reads the damaged table). Each time: moved aside once,
// one line, the whole read in the new file.
TEST_F(HistoryTool, DamageFoundAtAnyStepOfAReadMovesTheFileAsideOnceWithTheWholeRead) {
    struct Case {
        const char* step;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"the open",
         [&] {
             fs::create_directories(file.parent_path());
             fs::permissions(file.parent_path(), fs::perms::owner_all);
             std::ofstream(file) << std::string(4096, 'z');
         }},
        {"the first record", [&] { make_damaged_history(file.string(), 3000); }},
        {"a later record",
         [&] {
             // The memory's last check imported before, to the tenth.
             sim::reset();
             plug_meter({memory().back()});
             const fs::path csv = top / "last.csv";
             ASSERT_EQ(run({"read", "--quiet", "-o", csv.string(), "--force"}).status, EXIT_DONE);
             ASSERT_EQ(run({"history", "import", csv.string()}).status, EXIT_DONE);
             damage_page_of(file.string(), "refinements");
             sim::reset();
             plug_meter();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(file.parent_path());
        sim::reset();
        plug_meter();
        c.damage();
        const Result r = run({"read", "--quiet", "--history"});
        EXPECT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_EQ(split_lines(r.out).size(), 5u);
        const Lines said = split_lines(r.err);
        ASSERT_EQ(said.size(), 1u) << r.err;
        EXPECT_THAT(said[0], HasSubstr(" was damaged: it was moved to "));
        EXPECT_EQ(moved_aside().size(), 1u);
        EXPECT_THAT(records_without_first_read(run({"history", "records"}).out),
                    ElementsAre(testing::_, testing::StartsWith("1,"), testing::StartsWith("4,"),
                                testing::StartsWith("2,"), testing::StartsWith("3,")));
        const std::string audit = run({"history", "audit", "-f", "csv"}).out;
        EXPECT_THAT(audit, HasSubstr("\"\"new\"\":4,\"\"already_kept\"\":0,\"\"complete\"\":true"));
        EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
    }
}

// Whole first pages, garbage after them: the file opens, and the damage is
// found by the first statement that reaches a later page.
TEST_F(HistoryTool, AHistoryDamagedInsideIsMovedAsideOnceByAReadOrAHistoryCommand) {
    plug_meter();
    const std::string damaged = make_damaged_history(file.string(), 3000);
    // The read: kept whole in a new file, one line says where the old one went.
    const Result r = run({"read", "--quiet", "--history"});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 5u);
    EXPECT_THAT(split_lines(r.err),
                ElementsAre(testing::StartsWith("kx2740: The history " + file.string() +
                                                " was damaged: it was moved to " + file.string() +
                                                ".damaged-")));
    ASSERT_EQ(moved_aside().size(), 1u);
    EXPECT_EQ(contents(moved_aside()[0]), damaged); // never written over
    const Result kept = run({"history", "records"});
    ASSERT_EQ(kept.status, EXIT_DONE) << kept.err;
    EXPECT_EQ(split_lines(kept.out).size(), 5u);
    EXPECT_THAT(kept.err, IsEmpty());
    // The new file's trail starts with the move, has its two thermometers
    // added and the read's event; its chain holds.
    const Lines events = split_lines(run({"history", "audit", "-f", "csv"}).out);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_THAT(events[1], HasSubstr(",migration,"));
    EXPECT_THAT(events[2], HasSubstr(",damaged file moved aside,"));
    EXPECT_THAT(events[2], HasSubstr("\"\"moved_to\"\":\"\"" + moved_aside()[0].string() + "\"\""));
    EXPECT_THAT(events[3], HasSubstr(",thermometer added,"));
    EXPECT_THAT(events[4], HasSubstr(",thermometer added,"));
    EXPECT_THAT(events[5], HasSubstr(",read,"));
    EXPECT_THAT(events[5], HasSubstr("\"\"new\"\":4,\"\"already_kept\"\":0,\"\"complete\"\":true"));
    const Result intact = run({"history", "verify"});
    EXPECT_EQ(intact.status, EXIT_DONE) << intact.err;
    EXPECT_THAT(intact.out, testing::MatchesRegex("4 records and 5 events, chain intact\n"
                                                "chain head: seq [0-9]+, link [0-9a-f]{64}\n"));
    // Reading the history: the damaged file goes aside too, status 4, once.
    fs::remove(moved_aside()[0]);
    make_damaged_history(file.string(), 3000);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"history"}, {"history", "records"}}) {
        const std::vector<fs::path> before = moved_aside();
        const Result first = run(args);
        EXPECT_EQ(first.status, EXIT_OUTPUT_FAILED) << args.back();
        std::vector<fs::path> now = moved_aside();
        std::erase_if(now, [&](const fs::path& p) {
            return std::find(before.begin(), before.end(), p) != before.end();
        });
        ASSERT_EQ(now.size(), 1u) << args.back();
        EXPECT_THAT(split_lines(first.err),
                    ElementsAre(testing::StartsWith("kx2740: The history " + file.string() +
                                                    " was damaged: it was moved to " +
                                                    now[0].string() + " and a new one started.")))
            << args.back();
        // A command that only reads starts the new file all the same: its
        // first event says where the damaged one went.
        const Result after = run(args);
        EXPECT_EQ(after.status, EXIT_DONE) << after.err;
        EXPECT_THAT(after.err, IsEmpty());
        EXPECT_THAT(run({"history", "audit", "-f", "csv"}).out,
                    HasSubstr("\"\"moved_to\"\":\"\"" + now[0].string() + "\"\""));
        make_damaged_history(file.string(), 3000);
    }
    EXPECT_EQ(moved_aside().size(), 2u);
    // An import: the damaged file goes aside, the CSVs go into a new one.
    const fs::path csv = top / "records.csv";
    ASSERT_EQ(run({"read", "--quiet", "-o", csv.string()}).status, EXIT_DONE);
    const Result imported = run({"history", "import", csv.string(), csv.string()});
    EXPECT_EQ(imported.status, EXIT_DONE) << imported.err;
    EXPECT_THAT(
        split_lines(imported.err),
        ElementsAre(testing::StartsWith("kx2740: The history " + file.string() +
                                        " was damaged: it was moved to "),
                    "kx2740: " + csv.string() + ": 4 new records, 0 already kept, 0 lines left out",
                    "kx2740: " + csv.string() +
                        ": 0 new records, 4 already kept, 0 lines left out"));
    EXPECT_EQ(moved_aside().size(), 3u);
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 4u);
}

} // namespace

namespace {

// The register through kx2740: a thermometer with a 30-day interval whose
// last passing check is 40 days old is due (status 9); a retired one is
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
    EXPECT_EQ(set.err, "kx2740: AB00000000000002: interval: '365' \u2192 '30'\n");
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

// ---------------------------------------------------------------------------
// What a station set up once serves every run after it: the meter's IDs, the
// udev rule for them, a read a cron job can run every night.

TEST_F(HistoryTool, TheMetersIdsSetOnceFindTheMeterAndMakeItsUdevRule) {
    // IDs that are not the build's (a build for other IDs runs this too).
    const UsbId ids = kDeviceVendorId == 0x1A86 ? UsbId{0x2341, 0x8036} : UsbId{0x1A86, 0xE025};
    const std::string lower = format_usb_id(ids);
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    sim::Meter other;
    other.vendorId = ids.vendor;
    other.productId = ids.product;
    other.records = memory();
    sim::plug(other);
    const Result before = run({"read", "--quiet"});
    EXPECT_EQ(before.status, EXIT_NO_METER);
    EXPECT_THAT(before.err, HasSubstr("`kx2740 config meter.id VVVV:PPPP` sets the meter's IDs"));
    // IDs that cannot name a meter are refused, and nothing is set.
    for (const char* bad : {"1a86", "1a86:e025 ", "0:e025", "1a86:e025:1"}) {
        const Result r = run({"config", "meter.id", bad});
        EXPECT_EQ(r.status, EXIT_USAGE) << bad;
        EXPECT_THAT(r.err, HasSubstr("meter.id")) << bad;
    }
    EXPECT_EQ(run({"config", "meter.id"}).out, "\n");
    ASSERT_EQ(run({"config", "meter.id", upper}).status, EXIT_DONE);
    // Every command that looks for the meter now finds it without --id.
    const Result read = run({"read", "--quiet"});
    ASSERT_EQ(read.status, EXIT_DONE) << read.err;
    EXPECT_EQ(split_lines(read.out).size(), 5u);
    EXPECT_EQ(run({"count"}).out, "4\n");
    EXPECT_EQ(run({"--id", format_usb_id({kDeviceVendorId, kDeviceProductId}), "count"}).status,
              EXIT_NO_METER)
        << "--id overrides the setting";
    EXPECT_EQ(run({"udev-rule"}).out, udev_rule_text(ids));

    // --install: the rule in place, readable by udev, and udev told, once per install.
    const fs::path rules = top / "rules.d";
    fs::create_directories(rules);
    int reloads = 0;
    ToolIo io;
    io.udevRulesFolder = rules.string();
    io.reloadUdev = [&] {
        ++reloads;
        return std::string();
    };
    const mode_t oldMask = ::umask(0);
    const Result installed = run_kx2740_in_memory({"udev-rule", "--install"}, io);
    ::umask(oldMask);
    ASSERT_EQ(installed.status, EXIT_DONE) << installed.err;
    const fs::path rule = rules / "70-kx2740.rules";
    std::ifstream in(rule);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), udev_rule_text(ids));
    struct stat st {};
    ASSERT_EQ(::stat(rule.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(reloads, 1);
    // Again for other IDs: replaced whole, the folder holds nothing else.
    ASSERT_EQ(run_kx2740_in_memory({"--id", "abcd:0001", "udev-rule", "--install"}, io).status,
              EXIT_DONE);
    in = std::ifstream(rule);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), udev_rule_text({0xABCD, 1}));
    EXPECT_EQ(std::distance(fs::directory_iterator(rules), fs::directory_iterator()), 1);
    // udev not told: the rule stays, and the line says what to do.
    io.reloadUdev = [] { return std::string("udevadm control --reload failed"); };
    const Result untold = run_kx2740_in_memory({"udev-rule", "--install"}, io);
    EXPECT_EQ(untold.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(untold.err, HasSubstr("is installed, but udev was not told"));
    // No such folder: status 4, nothing made.
    io.udevRulesFolder = (top / "missing").string();
    EXPECT_EQ(run_kx2740_in_memory({"udev-rule", "--install"}, io).status, EXIT_OUTPUT_FAILED);

    // No access: the command to install it names the IDs, since root keeps
    // no setting of this user's.
    sim::reset();
    other.faults.denyAccess = true;
    sim::plug(other);
    const Result denied = run({"count"});
    EXPECT_EQ(denied.status, EXIT_NO_METER);
    EXPECT_THAT(denied.err, HasSubstr("`sudo kx2740 --id " + lower + " udev-rule --install`"));
}

TEST_F(HistoryTool, DueWithoutAHistoryIsNoAnswerNotNothingDue) {
    const Result none = run({"due"});
    EXPECT_EQ(none.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(none.err, HasSubstr("no history at " + file.string()));
    EXPECT_EQ(none.out, "");
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    ::setenv("KX2740_TODAY", "2024-03-10", 1);
    const Result due = run({"due", "-f", "csv"});
    ::unsetenv("KX2740_TODAY");
    EXPECT_EQ(due.status, EXIT_DUE) << "thermometer 1 failed on 2024-03-09: due now";
    EXPECT_EQ(run({"due", "--within", "x"}).status, EXIT_USAGE);
}

TEST_F(HistoryTool, ReadNamesItsFileByTheTimeAndMakesAMissingFolderPrivate) {
    plug_meter();
    const std::time_t now = std::time(nullptr);
    const fs::path folder = top / "home" / "reads";
    const mode_t oldMask = ::umask(0);
    const Result r = run({"read", "--quiet", "-o", (folder / "%Y-%m-%d 100%%.csv").string()});
    ::umask(oldMask);
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    char day[16];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // (A run across midnight names the next day.)
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], testing::AnyOf(std::string(day) + " 100%.csv",
                                         output_name_at("%Y-%m-%d 100%%.csv", now + 60)));
    struct stat st {};
    for (const fs::path& made : {folder, folder.parent_path()}) {
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    // A second read to the same day's name finds its file there and clears nothing.
    const std::string daily = (folder / "%Y-%m-%d.csv").string();
    ASSERT_EQ(run({"read", "--quiet", "-o", daily}).status, EXIT_DONE);
    EXPECT_EQ(run({"read", "--quiet", "--clear", "-o", daily}).status, EXIT_OUTPUT_FAILED);
    EXPECT_EQ(run({"count"}).out, "4\n");
}

TEST_F(HistoryTool, ReadWithHistorySendsToTheServerAndAFailedSendKeepsTheRecords) {
    plug_meter();
    // A server nobody answers at: the send fails at once.
    ASSERT_EQ(run({"config", "server.service", "host=127.0.0.1 port=1 connect_timeout=5"}).status,
              EXIT_DONE);
    const Result kept = run({"read", "--quiet", "--history", "-o", (top / "a.csv").string()});
    EXPECT_EQ(kept.status, EXIT_DONE) << kept.err;
    const Lines said = split_lines(kept.err);
    ASSERT_EQ(said.size(), 1u) << kept.err;
    EXPECT_THAT(said[0], testing::StartsWith("kx2740: history sync: "));
    EXPECT_THAT(said[0], HasSubstr("kept in the history for the next sync"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 5u);
    // --sync-required: the same, with status 8; a read without --history sends nothing.
    const Result required = run({"read", "--quiet", "--history", "--sync-required", "-o",
                                 (top / "b.csv").string()});
    EXPECT_EQ(required.status, EXIT_SYNC_FAILED);
    EXPECT_TRUE(fs::exists(top / "b.csv"));
    EXPECT_EQ(run({"read", "--quiet", "-o", (top / "c.csv").string()}).err, "");
    EXPECT_EQ(run({"read", "--sync-required"}).status, EXIT_USAGE);
    // A demo read is never sent, whatever the demo history's setting.
    ToolIo io;
    io.plugDemoMeter = [] { plug_meter(sim::demo_records()); };
    ASSERT_EQ(run_kx2740_in_memory(
                  {"--demo", "config", "server.service", "host=127.0.0.1 port=1"}, io)
                  .status,
              EXIT_DONE);
    sim::reset(); // only the demo meter the read plugs
    const Result demo = run_kx2740_in_memory(
        {"--demo", "--quiet", "read", "--history", "--sync-required", "-o",
         (top / "d.csv").string()},
        io);
    EXPECT_EQ(demo.status, EXIT_DONE) << demo.err;
    EXPECT_EQ(demo.err, "");
}

namespace {

// Each line of `history records -f json` by its check (serial, day, time,
// occurrence in that order), with its verdict, decided and origin keys.
struct JsonRecord {
    std::string line;
    std::string verdict;
    std::string decided;
};
std::map<std::string, std::vector<JsonRecord>> records_by_check(const std::string& json) {
    static const std::regex key(R"re("date":"([^"]*)","time":"([^"]*)".*"serial":"([^"]*)")re");
    static const std::regex verdict(R"re("verdict":"([^"]*)","decided":"([^"]*)")re");
    std::map<std::string, std::vector<JsonRecord>> out;
    for (const std::string& line : split_lines(json)) {
        std::smatch k;
        std::smatch v;
        if (std::regex_search(line, k, key) && std::regex_search(line, v, verdict)) {
            out[k[3].str() + " " + k[1].str() + "T" + k[2].str()].push_back(
                {line, v[1].str(), v[2].str()});
        }
    }
    return out;
}

int severity(const std::string& verdict) {
    return verdict == "pass" ? 0 : verdict == "conditional" ? 1 : 2;
}

} // namespace

// A read's CSV shows the difference cut off to the tenth: "0.3" is 0.30 to
// 0.39. Imported into a new history, no check passes that the meter's own
// hundredths would fail: each verdict is decided on the worst case the text
// allows, and says so. An imported record keeps no bytes of the meter, and
// its origin names the file it came in.
TEST_F(HistoryTool, AnImportJudgesTheWorstCaseItsTenthsAllowAndKeepsItsOrigin) {
    // The demo's memory, and checks of one thermometer at the limit 0.3,
    // with the verdicts an import gives them in C and in F (0.29 C is 0.52
    // F, shown 0.5, which 0.33 C gives too).
    struct AtLimit {
        std::int16_t difference;
        const char* celsius;
        const char* fahrenheit;
    };
    const AtLimit atLimit[] = {{20, "pass", "pass"},  {25, "pass", "pass"},  {29, "pass", "fail"},
                               {30, "fail", "fail"},  {31, "fail", "fail"},  {39, "fail", "fail"},
                               {-29, "pass", "fail"}, {-30, "fail", "fail"}, {-31, "fail", "fail"},
                               {40, "fail", "fail"}};
    std::vector<sim::Record> memory = sim::demo_records();
    for (std::size_t i = 0; i < std::size(atLimit); ++i) {
        memory.push_back(check(9, static_cast<int>(i + 1), atLimit[i].difference));
    }
    plug_meter(memory);
    const Result meter = run({"read", "--quiet", "--history"});
    ASSERT_EQ(meter.status, EXIT_DONE) << meter.err;
    const auto byMeter = records_by_check(run({"history", "records", "-f", "json"}).out);
    for (const auto& [check, lines] : byMeter) {
        for (const JsonRecord& r : lines) {
            EXPECT_THAT(r.line, HasSubstr("\"origin\":\"meter\""));
            EXPECT_THAT(r.line, testing::MatchesRegex(".*\"raw\":\"[0-9a-f]{52}\".*"));
        }
    }
    for (const char* unit : {"C", "F"}) {
        SCOPED_TRACE(unit);
        const fs::path csv = top / (std::string("demo ") + unit + ".csv");
        ASSERT_EQ(run({"read", "--quiet", "-u", unit, "-o", csv.string()}).status, EXIT_DONE);
        // A new history of its own.
        ::setenv("XDG_DATA_HOME", (top / unit).c_str(), 1);
        const Result imported = run({"history", "import", csv.string()});
        ASSERT_EQ(imported.status, EXIT_DONE) << imported.err;
        const Result json = run({"history", "records", "-f", "json"});
        ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
        std::string sha;
        std::string error;
        ASSERT_TRUE(file_sha256(csv.string(), sha, error)) << error;
        const auto byImport = records_by_check(json.out);
        ASSERT_EQ(byImport.size(), byMeter.size());
        for (const auto& [check, lines] : byImport) {
            ASSERT_EQ(lines.size(), byMeter.at(check).size()) << check;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const JsonRecord& r = lines[i];
                // Never a better verdict than the meter's hundredths give.
                EXPECT_GE(severity(r.verdict), severity(byMeter.at(check)[i].verdict)) << r.line;
                EXPECT_EQ(r.decided, "import precision") << r.line;
                EXPECT_THAT(r.line, HasSubstr("\"raw\":null"));
                EXPECT_THAT(r.line,
                            HasSubstr(",\"origin\":\"import\",\"import_sha256\":\"" + sha + "\""));
                EXPECT_THAT(r.line, HasSubstr("\"rule\":\"tolerance=0.3 guard-band=0 on import "
                                              "precision\""));
            }
        }
        for (std::size_t i = 0; i < std::size(atLimit); ++i) {
            const std::string check = "AB00000000000009 2024-03-" + std::string(i < 9 ? "0" : "") +
                                      std::to_string(i + 1) + "T14:30";
            ASSERT_EQ(byImport.count(check), 1u) << check;
            EXPECT_EQ(byImport.at(check)[0].verdict,
                      std::string(*unit == 'C' ? atLimit[i].celsius : atLimit[i].fahrenheit))
                << atLimit[i].difference;
        }
    }
    // The meter's read of the same records later keeps them as imported, its
    // own verdict an event beside each.
    ::setenv("XDG_DATA_HOME", (top / "C").c_str(), 1);
    const Result before = run({"history", "records", "-f", "json"});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    EXPECT_EQ(run({"history", "records", "-f", "json"}).out, before.out);
    const Result audit = run({"history", "audit", "-f", "json"});
    ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
    EXPECT_THAT(audit.out, HasSubstr("\"kind\":\"refinement\""));
    EXPECT_THAT(audit.out, HasSubstr("\"meter_difference\":\"0.30\",\"meter_raw\""));
    EXPECT_THAT(audit.out, HasSubstr("\"meter_verdict\":\"pass\""));
}

// An export of a history's records, CSV or JSON, in C or F, taken into
// another history with other settings keeps every record's verdict, limit,
// guard band, rule and first read: its own export is the same again.
TEST_F(HistoryTool, AnExportImportedElsewhereKeepsItsVerdictsAndGivesTheSameExport) {
    plug_meter();
    ASSERT_EQ(run({"config", "guard-band", "0.02"}).status, EXIT_DONE);
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    ASSERT_EQ(run({"config", "tolerance", "35.5..38.0=0.2,0.3"}).status, EXIT_DONE);
    sim::reset();
    plug_meter({check(3, 10, 20), check(3, 11, 20)});
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    const fs::path archive = top / "2024-03-12 08-00-00.csv";
    std::ofstream(archive, std::ios::binary)
        << csv_header(false) << "1,2024/3/12,2:30PM,0x0102,37.0,36.7,0.2,AB00000000000004\n";
    ASSERT_EQ(run({"history", "import", archive.string()}).status, EXIT_DONE);
    // Without the JSON's origin and bytes, which say where each came from.
    static const std::regex origin(R"re(,"raw":(null|"[0-9a-f]*")|,"origin":.*\})re");
    auto kept_facts = [](const std::string& out, const std::string& format) {
        return format == "json" ? std::regex_replace(out, origin, "") : out;
    };
    int n = 0;
    for (const std::string format : {"csv", "json"}) {
        for (const std::string unit : {"C", "F"}) {
            SCOPED_TRACE(format + " " + unit);
            const Result exported = run({"history", "records", "-f", format, "-u", unit});
            ASSERT_EQ(exported.status, EXIT_DONE) << exported.err;
            ASSERT_EQ(split_lines(exported.out).size(), format == "csv" ? 1u + 7u : 7u);
            const fs::path file = top / ("export" + std::to_string(n) + "." + format);
            std::ofstream(file, std::ios::binary) << exported.out;
            ::setenv("XDG_DATA_HOME", (top / ("other" + std::to_string(n++))).c_str(), 1);
            ASSERT_EQ(run({"config", "tolerance", "0.1"}).status, EXIT_DONE);
            const Result imported = run({"history", "import", file.string()});
            EXPECT_THAT(imported.err, HasSubstr(": 7 new records, 0 already kept, 0 lines left"));
            const Result again = run({"history", "records", "-f", format, "-u", unit});
            const Result audit = run({"history", "audit", "-f", "json"});
            // Once more: nothing new.
            const Result twice = run({"history", "import", file.string()});
            ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
            EXPECT_EQ(kept_facts(again.out, format), kept_facts(exported.out, format));
            EXPECT_THAT(audit.out,
                        HasSubstr("\"export\":\"kx2740 history records -f " + format + "\""));
            EXPECT_THAT(twice.err, HasSubstr(": 0 new records, 7 already kept, 0 lines left"));
            if (format == "json") {
                EXPECT_THAT(again.out, Not(HasSubstr("\"raw\":\"")));
                EXPECT_THAT(again.out, HasSubstr("\"origin\":\"import\""));
            }
        }
    }
}

// The lab's limits change with a reason that the setting's event keeps;
// a reason without a value to set is a usage error.
TEST_F(HistoryTool, ConfigKeepsTheReasonOfAChangeInItsEvent) {
    const Result set = run({"config", "tolerance", "0.4", "--reason", "procedure SOP-12 rev. 3"});
    ASSERT_EQ(set.status, EXIT_DONE) << set.err;
    ASSERT_EQ(run({"config", "guard-band", "0.01"}).status, EXIT_DONE);
    const Lines audit = split_lines(run({"history", "audit", "-f", "json"}).out);
    ASSERT_EQ(audit.size(), 3u); // the migration, then the two settings
    EXPECT_THAT(audit[1], HasSubstr("\"key\":\"tolerance\",\"old\":\"0.3\",\"new\":\"0.4\","
                                    "\"origin\":\"kx2740 config\",\"reason\":\"procedure SOP-12 "
                                    "rev. 3\"}"));
    EXPECT_THAT(audit[2], Not(HasSubstr("reason")));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"config", "tolerance", "--reason", "why"},
                                               {"config", "--reason", "why"},
                                               {"config", "tolerance", "0.5", "--reason", ""}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, EXIT_USAGE) << args.size();
        EXPECT_THAT(r.err, HasSubstr("--reason"));
    }
    EXPECT_EQ(run({"config", "tolerance"}).out, "0.4\n");
}
