// kx2740 read --history and kx2740 history against the simulated meter
// through the production channel: each record kept once, a verdict per
// thermometer, older CSVs taken in once, and a history that fails never
// costs the read its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "damaged_history.h"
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

    // The CSV lines of `history records` without their first_read column,
    // which holds the time of the test's read.
    static Lines records_without_first_read(const std::string& out) {
        Lines lines = split_lines(out);
        for (std::string& line : lines) {
            line = line.substr(0, line.rfind(','));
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
    EXPECT_THAT(split_lines(kept.out)[0], testing::EndsWith(",SerialNumber,first_read"));
    EXPECT_THAT(split_lines(kept.out)[1],
                testing::MatchesRegex(".*,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    const Result json = run({"history", "records", "-f", "json", "-u", "F"});
    ASSERT_EQ(json.status, EXIT_DONE) << json.err;
    ASSERT_EQ(split_lines(json.out).size(), 4u);
    EXPECT_THAT(json.out,
                HasSubstr("\"difference\":0.5,\"unit\":\"F\",\"serial\":\"AB00000000000001\""));
    EXPECT_THAT(json.out, HasSubstr(",\"first_read\":\"20"));
}

TEST_F(HistoryTool, SummaryGivesAVerdictPerThermometer) {
    plug_meter();
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    struct Case {
        std::vector<std::string> args;
        Lines expected;
    };
    const std::string head =
        "serial,checks,first,last,last_difference,worst_difference,passed,failed,verdict";
    const Case cases[] = {
        {{"history"},
         {head, "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.3,-0.3,1,1,fail",
          "AB00000000000002,2,2024-03-04T14:30,2024-03-04T14:30,-0.1,-0.1,2,0,pass"}},
        {{"history", "summary", "--tolerance", "0.31"},
         {head, "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.3,-0.3,2,0,pass",
          "AB00000000000002,2,2024-03-04T14:30,2024-03-04T14:30,-0.1,-0.1,2,0,pass"}},
        // In F the same verdicts: 0.54 F is 0.3 C.
        {{"history", "-u", "F", "--tolerance", "0.54", "--serial", "ab00000000000001"},
         {head, "AB00000000000001,2,2024-03-04T14:30,2024-03-09T14:30,-0.5,-0.5,1,1,fail"}},
        {{"history", "--since", "2024-03-05"},
         {head, "AB00000000000001,1,2024-03-09T14:30,2024-03-09T14:30,-0.3,-0.3,0,1,fail"}},
        {{"history", "-f", "json", "--serial", "AB00000000000002"},
         {"{\"serial\":\"AB00000000000002\",\"checks\":2,\"first\":\"2024-03-04T14:30\","
          "\"last\":\"2024-03-04T14:30\",\"last_difference\":-0.1,\"worst_difference\":-0.1,"
          "\"passed\":2,\"failed\":0,\"verdict\":\"pass\"}"}},
        {{"history", "-f", "table", "--serial", "AB00000000000002"},
         {"serial            checks  first             last              last_difference  "
          "worst_difference  passed  failed  verdict",
          "AB00000000000002       2  2024-03-04T14:30  2024-03-04T14:30             -0.1  "
          "            -0.1       2       0  pass"}},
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
        EXPECT_THAT(r.err, HasSubstr(csv.string() + ": 4 records"));
    }
    ASSERT_EQ(run({"read", "--quiet", "--history"}).status, EXIT_DONE);
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 4u);
    // A file in F is taken in once too; its temperatures are known to the
    // tenth of a degree F only.
    ASSERT_EQ(run({"history", "import", fahrenheit.string()}).status, EXIT_DONE);
    const Result once = run({"history", "records", "-u", "F"});
    ASSERT_EQ(run({"history", "import", fahrenheit.string()}).status, EXIT_DONE);
    EXPECT_EQ(run({"history", "records", "-u", "F"}).out, once.out);
    // A file that is no read's CSV: status 4, the others still go in.
    const fs::path other = top / "other.csv";
    std::ofstream(other) << "a,b\n";
    const Result bad = run({"history", "import", other.string(), csv.string()});
    EXPECT_EQ(bad.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(bad.err, HasSubstr("is not a read's CSV"));
}

TEST_F(HistoryTool, ADamagedHistoryIsMovedAsideAndTheReadKeptInANewOne) {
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
        ElementsAre("kx2740: " + csv.string() + ": 3 records",
                    "kx2740: " + csv.string() + ": line 3 and 1 more longer than 64 KiB, skipped"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 3u);
    // A first line of 1 GiB (of zeros, as from /dev/zero): no read's CSV.
    const fs::path zeros = top / "zeros.csv";
    std::ofstream(zeros).close();
    fs::resize_file(zeros, std::uintmax_t{1} << 30);
    const Result big = run({"history", "import", zeros.string()});
    EXPECT_EQ(big.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(split_lines(big.err),
                ElementsAre("kx2740: " + zeros.string() +
                            " is not a read's CSV (its first line is longer than 64 KiB)"));
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 3u);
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
                    ElementsAre("kx2740: The history " + file.string() +
                                " was damaged: it was moved to " + now[0].string() +
                                "; the next read starts a new one."))
            << args.back();
        EXPECT_FALSE(fs::exists(file));
        const Result after = run(args);
        EXPECT_EQ(after.status, EXIT_DONE) << after.err;
        EXPECT_THAT(after.err, HasSubstr("no history yet"));
        make_damaged_history(file.string(), 3000);
    }
    EXPECT_EQ(moved_aside().size(), 2u);
    // An import: the damaged file goes aside, the CSVs go into a new one.
    const fs::path csv = top / "records.csv";
    ASSERT_EQ(run({"read", "--quiet", "-o", csv.string()}).status, EXIT_DONE);
    const Result imported = run({"history", "import", csv.string(), csv.string()});
    EXPECT_EQ(imported.status, EXIT_DONE) << imported.err;
    EXPECT_THAT(split_lines(imported.err),
                ElementsAre(testing::StartsWith("kx2740: The history " + file.string() +
                                                " was damaged: it was moved to "),
                            "kx2740: " + csv.string() + ": 4 records",
                            "kx2740: " + csv.string() + ": 4 records"));
    EXPECT_EQ(moved_aside().size(), 3u);
    EXPECT_EQ(split_lines(run({"history", "records"}).out).size(), 1u + 4u);
}

} // namespace
