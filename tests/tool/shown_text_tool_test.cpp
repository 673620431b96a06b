// What kx2740 takes and what it prints, for texts that could move a
// terminal's cursor or that are not UTF-8: refused at every way in
// (register, settings), kept escaped where they cannot be refused (an
// import's file name), shown escaped in every table whatever the history
// holds; the limits that leave no check able to pass refused; a day that
// stands in for today that is no day refused; one style for every change
// told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "protocol/shown_text.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const SERIAL = "AB00000000000001";

class ShownTextTool : public ::testing::Test {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        stopSignal = 0;
        char tmpl[] = "/tmp/kx2740-shown-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        ::setenv("XDG_DATA_HOME", (top / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
        file = top / "share" / "KX-2740 Memory Reader" / "history.sqlite3";
        sim::Record r;
        r.date = sim::pack_date(2024, 3, 4);
        r.hour = 14;
        r.minute = 30;
        r.targetTemp = 3700;
        r.blackBodyTemp = 3690;
        r.difference = 10;
        r.serial = {0xAB, 0, 0, 0, 0, 0, 0, 1};
        r.irtVersion = 0x0102;
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        m.records = {r};
        sim::plug(m);
        const ToolRun read = run({"read", "--quiet", "--history", "-o", csv().string()});
        ASSERT_EQ(read.status, EXIT_DONE) << read.err;
    }
    void TearDown() override {
        release_device();
        sim::reset();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("KX2740_TODAY");
        fs::remove_all(top);
    }
    static ToolRun run(const std::vector<std::string>& args) { return run_kx2740_in_memory(args); }
    fs::path csv() const { return top / "read.csv"; }
    std::size_t events() const {
        const std::string lines = audit();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }
    std::string audit() const { return run({"history", "audit", "-f", "json"}).out; }
    void sql(const std::string& statements) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    fs::path top;
    fs::path file;
};

// What a terminal would have been sent raw: ESC, a line break, C1's CSI,
// bytes that are not UTF-8.
bool raw(const std::string& text) {
    return text.find('\x1b') != std::string::npos || !is_utf8(text) ||
           text.find("\xc2\x9b") != std::string::npos;
}

TEST_F(ShownTextTool, EveryWayInRefusesControlCharactersAndBytesThatAreNotUtf8) {
    struct Kind {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Kind kinds[] = {
        {"ESC", "M\x1b[31mRED", "M\\x1b[31mRED"},
        {"line break", "IR-7\nIR-8", "IR-7\\nIR-8"},
        {"C1 control",
         "IR\xc2\x9b"
         "2J",
         "IR\\u009b2J"},
        {"not UTF-8", "IR-\xff\xfe", "IR-\\xff\\xfe"},
    };
    const std::size_t before = events();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        struct Way {
            std::vector<std::string> args;
            int status;
        };
        const fs::path reg = top / "register.csv";
        std::ofstream(reg) << "serial,model\n" << SERIAL << ",\"" << k.text << "\"\n";
        const Way ways[] = {
            {{"thermometers", "set", SERIAL, "--model", k.text}, EXIT_USAGE},
            {{"thermometers", "set", SERIAL, "--note", k.text}, EXIT_USAGE},
            {{"thermometers", "import", reg.string()}, EXIT_NO_INPUT},
            {{"config", "lab.name", k.text}, EXIT_USAGE},
            {{"config", "reference.id", k.text}, EXIT_USAGE},
            {{"config", "server.service", k.text}, EXIT_USAGE},
            {{"config", std::string("lab.") + k.text, "North Lab"}, EXIT_USAGE},
        };
        for (const Way& w : ways) {
            SCOPED_TRACE(w.args[0] + " " + w.args[1]);
            const ToolRun r = run(w.args);
            EXPECT_EQ(r.status, w.status) << r.err;
            // It says what it refused, shown escaped (a register file's
            // line break ends its line: "a quote is not closed"), and sends
            // nothing raw.
            if (w.args[1] != "import" || k.text.find('\n') == std::string::npos) {
                EXPECT_THAT(r.err, HasSubstr(k.shown));
            }
            EXPECT_FALSE(raw(r.err)) << r.err;
        }
    }
    // The line break of an address is kept: it is printed on the certificates.
    const ToolRun address = run({"config", "lab.address", "1 Main Street\nSpringfield"});
    EXPECT_EQ(address.status, EXIT_DONE) << address.err;
    EXPECT_EQ(address.err, "kx2740: lab.address: '' \u2192 '1 Main Street\\nSpringfield'\n");
    EXPECT_EQ(run({"config", "lab.address"}).out, "1 Main Street\\nSpringfield\n");
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// A file's name is the file system's to choose: an import keeps it with
// what is not UTF-8 written out, so that the history holds UTF-8 only.
TEST_F(ShownTextTool, AnImportKeepsAFileNameThatIsNotUtf8Escaped) {
    const fs::path odd = top / "reads-\xff\x1b.csv";
    fs::copy_file(csv(), odd);
    std::ofstream(top / "register \xfe.csv") << "serial,model\n" << SERIAL << ",IR-7\n";
    // The read is kept already: a new history takes it.
    fs::remove(file);
    const ToolRun imported = run({"history", "import", odd.string()});
    ASSERT_EQ(imported.status, EXIT_DONE) << imported.err;
    EXPECT_THAT(imported.err, HasSubstr("reads-\\xff\\x1b.csv: 1 new records"));
    const ToolRun reg = run({"thermometers", "import", (top / "register \xfe.csv").string()});
    ASSERT_EQ(reg.status, EXIT_DONE) << reg.err;
    EXPECT_THAT(reg.err, HasSubstr("register \\xfe.csv: 1 change"));
    const std::string json = audit();
    EXPECT_TRUE(is_utf8(json));
    EXPECT_THAT(json, HasSubstr("reads-\\\\xff\\\\x1b.csv\",\"sha256\""));
    EXPECT_THAT(json, HasSubstr("\"origin\":\"kx2740 thermometers import " + top.string() +
                                "/register \\\\xfe.csv\""));
    const ToolRun reads = run({"history", "reads", "-f", "csv"});
    EXPECT_THAT(reads.out, HasSubstr(",import reads-\\xff\\x1b.csv,"));
    EXPECT_TRUE(is_utf8(reads.out));
    EXPECT_EQ(run({"history", "verify"}).status, EXIT_DONE);
}

// A history written before the ways in were closed (or changed behind the
// program's back) may hold anything: every table shows it escaped, one
// line a row; JSON and CSV escape as their formats say.
TEST_F(ShownTextTool, EveryTableShowsControlCharactersEscapedOneLineARow) {
    ASSERT_EQ(run({"thermometers", "set", SERIAL, "--model", "IR-7"}).status, EXIT_DONE);
    sql("DROP TRIGGER thermometers_never_changed;"
        "UPDATE thermometers SET model = 'M' || char(27) || '[31mRED' || char(10) || 'next'"
        " || char(155) || '\\', location = CAST(X'57617264FF' AS TEXT);"
        "UPDATE settings SET value = 'North' || char(27) || '[2J' WHERE key = 'tolerance';"
        "INSERT OR REPLACE INTO settings(key, value) VALUES('lab.name', 'Lab' || char(7))");
    const std::string shownModel = "M\\x1b[31mRED\\nnext\\u009b\\\\";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"thermometers", "-f", "table"},
          {"due", "-f", "table"},
          {"history", "audit", "-f", "table"}}) {
        SCOPED_TRACE(args[0]);
        ::setenv("KX2740_TODAY", "2030-01-01", 1);
        const ToolRun r = run(args);
        EXPECT_FALSE(raw(r.out)) << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("\a")));
        // Each row is one line: the heading, then the rows.
        for (const char* row : {"IR-7", "AB00000000000001"}) {
            if (r.out.find(row) != std::string::npos) {
                EXPECT_EQ(r.out.find('\n', r.out.find(row)) < r.out.size(), true);
            }
        }
        if (args[0] != "history") {
            EXPECT_THAT(r.out, HasSubstr(shownModel));
            EXPECT_THAT(r.out, HasSubstr("Ward\\xff"));
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        }
    }
    const ToolRun json = run({"thermometers", "-f", "json"});
    EXPECT_THAT(json.out, HasSubstr("\"model\":\"M\\u001b[31mRED\\u000anext\\u009b\\\\\""));
    EXPECT_THAT(json.out, HasSubstr("\"location\":\"Ward\ufffd\""));
    const ToolRun csv = run({"thermometers", "-f", "csv"});
    EXPECT_THAT(csv.out, HasSubstr(",\"M\x1b[31mRED\nnext\xc2\x9b\\\",Ward\ufffd,"));
    EXPECT_TRUE(is_utf8(csv.out));
    const ToolRun config = run({"config"});
    EXPECT_THAT(config.out, HasSubstr("lab.name=Lab\\x07\n"));
    EXPECT_FALSE(raw(config.out));
}

TEST_F(ShownTextTool, AGuardBandAtOrAboveTheSmallestLimitIsRefusedNamingBoth) {
    ASSERT_EQ(run({"config", "tolerance", "35.5..42.0=0.2,0.4"}).status, EXIT_DONE);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* told;
    };
    const Case cases[] = {
        {{"config", "guard-band", "0.2"},
         EXIT_USAGE,
         "guard-band: the guard band 0.2 is not below the smallest limit of the tolerance "
         "35.5..42.0=0.2,0.4 (0.20): no check could pass"},
        {{"config", "guard-band", "0.5"}, EXIT_USAGE, "the guard band 0.5 is not below"},
        {{"config", "guard-band", "0.19"},
         EXIT_DONE,
         "guard-band: '0' \u2192 '0.19': checks kept from now on are judged by it"},
        // The tolerance may not come down to the guard band either.
        {{"config", "tolerance", "0.19"},
         EXIT_USAGE,
         "tolerance: the guard band 0.19 is not below the smallest limit of the tolerance 0.19"},
        {{"config", "tolerance", "35.5..42.0=0.1,0.4"}, EXIT_USAGE, "(0.10)"},
        {{"config", "tolerance", "0.25"},
         EXIT_DONE,
         "tolerance: '35.5..42.0=0.2,0.4' \u2192 '0.25'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.err, HasSubstr(c.told));
    }
    EXPECT_EQ(run({"config", "guard-band"}).out, "0.19\n");
    EXPECT_EQ(run({"config", "tolerance"}).out, "0.25\n");
}

TEST_F(ShownTextTool, AMalformedTodayIsAUsageError) {
    for (const char* day : {"2024-13-01", "tomorrow", "2024-02-30", "2024-3-4"}) {
        SCOPED_TRACE(day);
        ::setenv("KX2740_TODAY", day, 1);
        const ToolRun due = run({"due"});
        EXPECT_EQ(due.status, EXIT_USAGE);
        EXPECT_EQ(due.err, std::string("kx2740: KX2740_TODAY takes a day as YYYY-MM-DD, not '") +
                               day + "'\n");
        EXPECT_EQ(due.out, "");
    }
    ::setenv("KX2740_TODAY", "2024-03-04", 1);
    EXPECT_EQ(run({"due", "-f", "csv"}).status, EXIT_DONE);
}

// Every change of a setting or of a register field is told the same way.
TEST_F(ShownTextTool, ChangesAreToldInOneStyle) {
    EXPECT_EQ(run({"config", "lab.name", "North Lab"}).err,
              "kx2740: lab.name: '' \u2192 'North Lab'\n");
    EXPECT_EQ(run({"config", "lab.name", "North Lab"}).err,
              "kx2740: lab.name is 'North Lab' already\n");
    EXPECT_EQ(run({"config", "server.service", "lab"}).err,
              "kx2740: server.service: '' \u2192 'lab'\n");
    EXPECT_EQ(run({"thermometers", "set", SERIAL, "--model", "IR-7", "--interval", "30"}).err,
              "kx2740: AB00000000000001: model: '' \u2192 'IR-7'\n"
              "kx2740: AB00000000000001: interval: '365' \u2192 '30'\n");
}

} // namespace
