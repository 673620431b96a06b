// kx2740 against the simulated meter through the production channel, on
// the steady clock (the program blocks in its reads as on a real node).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "device/usb_id.h"
#include "export/excel_export.h"
#include "link/meter_link.h"
#include "protocol/frames.h"
#include "protocol/record.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tests/support/typical_record.h"
#include "tool/progress.h"
#include "tool/tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Lines = std::vector<std::string>;

// The build's meter IDs as the program writes them.
const std::string BUILD_IDS = format_usb_id({kDeviceVendorId, kDeviceProductId});

// One plain record, one whose date and time the meter got wrong, one at the
// edges of every field.
std::vector<sim::Record> test_records() {
    // Record a is the shared typical record. Record b carries a month of 13 and an hour of 25, and
    // the expected rows keep these as 2020/13/5 and 13:00PM rather than as a calendar date. Its
    // temperatures are hundredths of a degree: 3700 is shown as 37.0 and -220 as -2.2.
    sim::Record a = typical_record_after_midnight();
    sim::Record b;
    b.date = sim::pack_date(2020, 13, 5);
    b.hour = 25;
    b.minute = 0;
    b.targetTemp = 0;
    b.blackBodyTemp = 3700;
    b.difference = -220;
    b.serial.fill(0xFF);
    b.irtVersion = 0xFFFF;
    // Record c sits at the ends of each field. 65535 hundredths is shown as 655.3 and -32768 as
    // -327.6, so the expected rows cut the second decimal toward zero rather than round it. Its
    // 2024-02-29 is a real leap day and keeps its date form, unlike record b.
    sim::Record c;
    c.date = sim::pack_date(2024, 2, 29);
    c.hour = 23;
    c.minute = 59;
    c.targetTemp = 65535;
    c.blackBodyTemp = 1;
    c.difference = -32768;
    c.serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    c.irtVersion = 0x0000;
    return {a, b, c};
}

// These are rows as the independent reader prints them for a CSV read, with cells joined by '|'.
// The header carries the unit sign, then comes one row per record, its index counted from 1 in the
// order the meter gave them.
const Lines CSV_CELSIUS = {
    "Index|Date|Time|IRT Version|Target TEMP(℃)|BlackBody(℃)|Difference(℃)|SerialNumber",
    "1|2020-04-07|00:05|0x0102|36.5|36.0|0.5|000AFF102030405B",
    "2|2020/13/5|13:00PM|0xFFFF|0.0|37.0|-2.2|FFFFFFFFFFFFFFFF",
    "3|2024-02-29|23:59|0x0000|655.3|0.0|-327.6|0123456789ABCDEF",
};
// In Fahrenheit the readings are scaled and shifted by 32, but the difference is only scaled. For
// example, -220 hundredths is -2.2 ℃, and times 1.8 that is -3.96, shown as -3.9. Likewise 65535
// gives 655.35 × 1.8 + 32 = 1211.63, shown as 1211.6.
const Lines CSV_FAHRENHEIT = {
    "Index|Date|Time|IRT Version|Target TEMP(℉)|BlackBody(℉)|Difference(℉)|SerialNumber",
    "1|2020-04-07|00:05|0x0102|97.8|96.8|1.0|000AFF102030405B",
    "2|2020/13/5|13:00PM|0xFFFF|32.0|98.6|-3.9|FFFFFFFFFFFFFFFF",
    "3|2024-02-29|23:59|0x0000|1211.6|32.0|-589.8|0123456789ABCDEF",
};
// The JSON reader tags each value with its type, so a number written as a string, or the reverse,
// fails the match. Each object also carries the unit letter and a last hex string per record,
// which is compared exactly as written here.
const Lines JSON_CELSIUS = {
    "int:1|str:2020-04-07|str:00:05|str:0x0102|float:36.5|float:36.0|float:0.5|str:C|"
    "str:000AFF102030405B|str:8728050000000000490e100e000aff102030405b020100003900",
    "int:2|str:2020/13/5|str:13:00PM|str:0xFFFF|float:0.0|float:37.0|float:-2.2|str:C|"
    "str:FFFFFFFFFFFFFFFF|str:a5290019000000000000740effffffffffffffffffff000024ff",
    "int:3|str:2024-02-29|str:23:59|str:0x0000|float:655.3|float:0.0|float:-327.6|str:C|"
    "str:0123456789ABCDEF|str:5d303b1700000000ffff01000123456789abcdef000000000080",
};
// These are the same objects as in Celsius, with converted values and unit F. The trailing hex
// string of each record is identical in both units.
const Lines JSON_FAHRENHEIT = {
    "int:1|str:2020-04-07|str:00:05|str:0x0102|float:97.8|float:96.8|float:1.0|str:F|"
    "str:000AFF102030405B|str:8728050000000000490e100e000aff102030405b020100003900",
    "int:2|str:2020/13/5|str:13:00PM|str:0xFFFF|float:32.0|float:98.6|float:-3.9|str:F|"
    "str:FFFFFFFFFFFFFFFF|str:a5290019000000000000740effffffffffffffffffff000024ff",
    "int:3|str:2024-02-29|str:23:59|str:0x0000|float:1211.6|float:32.0|float:-589.8|str:F|"
    "str:0123456789ABCDEF|str:5d303b1700000000ffff01000123456789abcdef000000000080",
};

using Result = ToolRun;

// Reads a whole file in binary, so CRLF line ends and every byte come back as written. Tests use
// it for files that must be left untouched and for trace texts.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// std::getline drops each '\n' but keeps a '\r', and a final line break adds no empty last line.
// So "a\nb\n" gives two lines, and a CRLF text gives lines ending in '\r'.
Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each test gets its own folder under the system temporary folder, with its own XDG data and
// config homes inside it. The history and settings the program writes therefore start empty and
// are removed together with the folder.
class ToolTest : public ::testing::Test {
  protected:
    // Resetting stopSignal matters because several tests set it from a helper thread. A value left
    // over from one of them would end this test's first run as interrupted.
    void SetUp() override {
        release_device();
        sim::reset(); // the steady clock
        stopSignal = 0;
        // A table case is named "Test/3": one folder, not a folder in a folder.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized test names contain '/', which would turn the folder name into nested
        // folders.
        std::replace(name.begin(), name.end(), '/', '_');
        // The process ID in the name keeps two runs of the test binary at once from sharing a
        // folder.
        dir = fs::temp_directory_path() /
              ("kx2740-tool-test-" + std::to_string(::getpid()) + "-" + name);
        // A folder left behind by an earlier run that died with the same process ID and name is
        // cleared first. That way files() sees only what this test makes.
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755); // whatever the umask: nobody else writes to it
        // A clear is an event in the history: the test's own.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            // The previous values, or the fact that a variable was unset, are kept so TearDown can
            // restore the environment for the tests that run after.
            const char* old = std::getenv(name);
            keptEnvironment.emplace_back(name,
                                         old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    // The open handle check runs after release_device, so it fails if any run in the test left a
    // simulator device node open.
    void TearDown() override {
        release_device();
        sim::reset();
        EXPECT_EQ(sim::open_handle_count(), 0);
        for (const auto& [name, value] : keptEnvironment) {
            // A variable that was unset before the test is unset again, rather than set to an
            // empty string.
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
        fs::remove_all(dir);
    }
    // Pairs each variable name with its value from before SetUp changed it; nullopt marks a
    // variable that was not set.
    std::vector<std::pair<const char*, std::optional<std::string>>> keptEnvironment;

    // Puts a meter with the build's vendor and product IDs into the simulator and returns its
    // number. That number is what sim::meter, sim::written_reports and sends_of take. By default
    // the meter holds the three test records.
    static int plug_meter(std::vector<sim::Record> records = test_records()) {
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        m.records = std::move(records);
        return sim::plug(m);
    }

    // With `typed`, the program runs as on a terminal (stdin and stderr)
    // and reads `typed` as what the user types. With `out`, stdout is that
    // stream (and Result::out empty).
    static Result run(const std::vector<std::string>& args,
                      const std::optional<std::string>& typed = std::nullopt,
                      std::FILE* out = nullptr) {
        // ToolIo starts with the in-memory defaults; only the streams a test names are replaced.
        ToolIo io;
        if (out != nullptr) {
            io.out = out;
        }
        // The typed text lives in this local string for the whole run, because the memory stream
        // reads straight from its buffer. The stream is closed before the string goes out of
        // scope.
        std::string input = typed.value_or("");
        if (typed) {
            // Giving one byte more than the text keeps the size above zero even when nothing is
            // typed; fmemopen may refuse a size of zero.
            io.in = fmemopen(input.data(), input.size() + 1, "r");
            // Both flags make the program behave as on a terminal: clear asks its question, and a
            // read draws its progress bar and summary on stderr.
            io.inIsTerminal = true;
            io.errIsTerminal = true;
        }
        const Result r = run_kx2740_in_memory(args, io);
        if (typed) {
            std::fclose(io.in);
        }
        return r;
    }

    // What the independent reader makes of a file kx2740 wrote.
    static Lines read_back(const std::string& format, const fs::path& file) {
        // The interpreter, script and file are each wrapped in single quotes for the shell. stderr
        // is joined to stdout so that the reader's complaint is printed by the pclose check below.
        const std::string command = std::string("'") + KX_PYTHON3 + "' '" + KX_READ_ROWS_SCRIPT +
                                    "' " + format + " '" + file.string() + "' 2>&1";
        std::FILE* p = ::popen(command.c_str(), "r");
        std::string text;
        char buf[4096];
        // Reads until fread returns zero, so the reader's whole output is taken however the pipe
        // splits it into chunks.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            text.append(buf, n);
        }
        // A non-zero exit of the reader fails the test and shows what it printed. The lines are
        // still returned, so the element checks also report what differs.
        EXPECT_EQ(::pclose(p), 0) << text;
        return split_lines(text);
    }

    // The text is saved as stdout.<format> in the test folder. This is why files() lists
    // stdout.csv or stdout.json in tests that checked stdout earlier.
    Lines read_back_text(const std::string& format, const std::string& text) {
        const fs::path file = dir / ("stdout." + format);
        std::ofstream(file, std::ios::binary) << text;
        return read_back(format, file);
    }

    // Every file in the test folder (temporary names included).
    Lines files() const {
        Lines names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts the reports written to the meter whose bytes, from the third on, match the command
    // frame. The first two bytes of each report are not compared. A frame that was resent counts
    // once per send.
    static long sends_of(int meter, const CommandFrame& frame) {
        long n = 0;
        for (const auto& report : sim::written_reports(meter)) {
            n += std::equal(frame.begin(), frame.end(), report.begin() + 2);
        }
        return n;
    }

    // The test's own folder: made in SetUp and removed with everything in it in TearDown.
    fs::path dir;
};

// ---------------------------------------------------------------------------
// Reads in every format

struct FormatCase {
    // Used as the case's name in gtest's test names and failure output.
    const char* name;
    std::vector<std::string> options; // after "read"
    const char* reader;               // read_rows.py format
    // When true, -o names a file in the test folder; otherwise the read writes to stdout and that
    // text is checked.
    bool toFile;
    // The rows the reader must give, with a header first except for JSON.
    const Lines* expected;
};

// Lets gtest print the case by its name rather than as raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadFormats : public ToolTest, public ::testing::WithParamInterface<FormatCase> {};

// Each case reads the three test records once and compares the reader's rows to the expected
// table. When writing to a file, it also checks that nothing else is left in the folder and that
// the file has the expected mode.
TEST_P(ReadFormats, EveryRecordFieldByField) {
    const FormatCase& c = GetParam();
    plug_meter();
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const fs::path file = dir / (std::string("records.") + c.reader);
    if (c.toFile) {
        args.push_back("-o");
        args.push_back(file.string());
    }
    // kx2740's workbook is its own: the window's row counter and
    // references stay as they were.
    sheetRow = 41;
    const Result r = run(args);
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(sheetRow, 41);
    EXPECT_FALSE(workbook_started());
    sheetRow = FIRST_RECORD_ROW;
    if (c.toFile) {
        EXPECT_THAT(r.out, IsEmpty());
        EXPECT_THAT(files(), ElementsAreArray({file.filename().string()}));
        EXPECT_THAT(read_back(c.reader, file), ElementsAreArray(*c.expected));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // umask can only be read by setting it, so it is set to zero and immediately put back.
        // With a mask of 022, for example, the expected mode is 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    } else {
        EXPECT_THAT(read_back_text(c.reader, r.out), ElementsAreArray(*c.expected));
    }
}

// A workbook's cells keep their types. Whole numbers lose the .0 (36, not 36.0), valid dates and
// times become date and time cells, and record 2's impossible date and hour stay text.
const Lines XLSX_CELSIUS = {
    "text:Index|text:Date|text:Time|text:IRT Version|text:Target TEMP(℃)|text:BlackBody(℃)|"
    "text:Difference(℃)|text:SerialNumber",
    "num:1|date:2020-04-07|time:00:05|text:0x0102|num:36.5|num:36|num:0.5|text:000AFF102030405B",
    "num:2|text:2020/13/5|text:13:00PM|text:0xFFFF|num:0|num:37|num:-2.2|text:FFFFFFFFFFFFFFFF",
    "num:3|date:2024-02-29|time:23:59|text:0x0000|num:655.3|num:0|num:-327.6|"
    "text:0123456789ABCDEF",
};
const Lines XLSX_FAHRENHEIT = {
    "text:Index|text:Date|text:Time|text:IRT Version|text:Target TEMP(℉)|text:BlackBody(℉)|"
    "text:Difference(℉)|text:SerialNumber",
    "num:1|date:2020-04-07|time:00:05|text:0x0102|num:97.8|num:96.8|num:1|text:000AFF102030405B",
    "num:2|text:2020/13/5|text:13:00PM|text:0xFFFF|num:32|num:98.6|num:-3.9|text:FFFFFFFFFFFFFFFF",
    "num:3|date:2024-02-29|time:23:59|text:0x0000|num:1211.6|num:32|num:-589.8|"
    "text:0123456789ABCDEF",
};

// The cases mix option spellings: separate values, attached short values like -uF and -fxlsx, and
// --name=value. The xlsx cases always write a file, since a workbook without -o is a usage error.
INSTANTIATE_TEST_SUITE_P(
    Tool, ReadFormats,
    ::testing::Values(
        FormatCase{"CsvToStdout", {}, "csv", false, &CSV_CELSIUS},
        FormatCase{"CsvFahrenheitToFile", {"-u", "F"}, "csv", true, &CSV_FAHRENHEIT},
        FormatCase{"CsvCrlfToStdout", {"--crlf"}, "crlf", false, &CSV_CELSIUS},
        FormatCase{"CsvCrlfFahrenheitToFile", {"-uF", "--crlf"}, "crlf", true, &CSV_FAHRENHEIT},
        FormatCase{"JsonToStdout", {"-f", "json"}, "json", false, &JSON_CELSIUS},
        FormatCase{
            "JsonFahrenheitToFile", {"--format=json", "--unit=F"}, "json", true, &JSON_FAHRENHEIT},
        FormatCase{"Xlsx", {"-f", "xlsx"}, "xlsx", true, &XLSX_CELSIUS},
        FormatCase{"XlsxFahrenheit", {"-fxlsx", "-uF"}, "xlsx", true, &XLSX_FAHRENHEIT}),
    [](const auto& info) { return std::string(info.param.name); });

// A meter that holds nothing still gives a CSV header line on stdout, in Celsius by default, with
// the done status.
TEST_F(ToolTest, EmptyMeterGivesTheHeaderOnlyAndCountZero) {
    plug_meter({});
    EXPECT_EQ(run({"count"}).out, "0\n");
    const Result r = run({"read"});
    EXPECT_EQ(r.status, EXIT_DONE);
    EXPECT_EQ(r.out, "Index,Date,Time,IRT Version,Target TEMP(℃),BlackBody(℃),Difference(℃),"
                     "SerialNumber\n");
}

// ---------------------------------------------------------------------------
// A meter that misbehaves

TEST_F(ToolTest, SilentMeterFailsAtItsRecordAndLeavesNoFile) {
    // Commands 1 to 4 are the link check, the count, and records 1 and 2, so the silence begins at
    // record 3's request.
    const int meter = plug_meter();
    sim::meter(meter).faults.silentFromCommand = 5; // link, count, records 1 and 2, then silence
    const Result r = run({"--timeout", "20", "read"});
    EXPECT_EQ(r.status, EXIT_METER_FAILED);
    // Before the meter went silent, stdout already held the header and the two records read, which
    // are the first three reader rows.
    EXPECT_THAT(r.err, HasSubstr("stopped answering at record 3 of 3"));
    EXPECT_THAT(read_back_text("csv", r.out),
                ElementsAreArray(Lines(CSV_CELSIUS.begin(), CSV_CELSIUS.begin() + 3)));
    // read_record_frame counts from zero, so frame 2 asks for record 3. It went out MAX_SENDS
    // times before the read gave up.
    EXPECT_EQ(sends_of(meter, read_record_frame(2)), MAX_SENDS);

    // Written to a file, the failed read leaves neither that file nor a temporary. stdout.csv is
    // only the copy that read_back_text made above.
    const Result toFile = run({"--timeout", "20", "read", "-o", (dir / "records.csv").string()});
    EXPECT_EQ(toFile.status, EXIT_METER_FAILED);
    EXPECT_THAT(files(), ElementsAreArray({"stdout.csv"})); // no records.csv, no temporary file
    // A workbook given with -o fails the same way and writes nothing.
    const Result xlsx =
        run({"--timeout", "20", "read", "-f", "xlsx", "-o", (dir / "records.xlsx").string()});
    EXPECT_EQ(xlsx.status, EXIT_METER_FAILED);
    EXPECT_THAT(files(), ElementsAreArray({"stdout.csv"}));
}

TEST_F(ToolTest, LateRepliesNeverShiftRecords) {
    // Every reply comes after 1.5 reply waits: each request is sent twice
    // and answered twice; the second answer must not become the next record.
    std::vector<sim::Record> records = test_records();
    // The fourth record is the first one with minute 6, so row 4 can be told from row 1 in the
    // output.
    records.push_back(records[0]);
    records.back().minute = 6;
    const int meter = plug_meter(records);
    // With --timeout 30, each reply arrives after one wait has run out. The request is therefore
    // sent again, and both replies reach the program.
    sim::meter(meter).faults.replyDelayMs = 45;
    // std::clock measures this process's processor time, which includes the in-memory run of the
    // program.
    const std::clock_t cpuBefore = std::clock();
    const auto wallBefore = std::chrono::steady_clock::now();
    const Result r = run({"--timeout", "30", "read", "-f", "json"});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    // The waits block in the channel's read: the process sleeps through them.
    const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // A read that spun instead of blocking would use about as much processor time as wall time.
    // Staying under 30 percent shows that it slept.
    EXPECT_LT(cpu, 0.3 * wall) << cpu << " s of processor time in " << wall << " s";
    const Lines rows = read_back_text("json", r.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_THAT(Lines(rows.begin(), rows.begin() + 3), ElementsAreArray(JSON_CELSIUS));
    EXPECT_THAT(rows[3], HasSubstr("int:4|str:2020-04-07|str:00:06|"));
    // Each request goes out a second time when its reply is late; a process
    // that the system kept waiting past the reply's time finds it there after
    // one send, so a busy machine may make some requests go out once.
    long twice = 0;
    // Frames 0 to 3 ask for records 1 to 4.
    for (std::uint16_t i = 0; i < 4; ++i) {
        const long sends = sends_of(meter, read_record_frame(i));
        EXPECT_TRUE(sends == 1 || sends == 2) << "record " << i + 1 << ": " << sends;
        twice += sends == 2;
    }
    // At least one request must have gone out twice; otherwise the delay never took effect.
    EXPECT_GE(twice, 1) << "no reply came late";
}

TEST_F(ToolTest, ALostReplyIsAskedForAgainAndNothingElseChanges) {
    // The reply to one command never arrives (the most common fault of a
    // USB link): commands 1 link check, 2 count, 3..5 records, 6 the
    // closing link check. The count and every record come out right.
    for (int lost = 1; lost <= 6; ++lost) {
        // Each case starts with a fresh simulator, so the lost reply is counted from the meter's
        // first command.
        SCOPED_TRACE("reply to command " + std::to_string(lost) + " lost");
        sim::reset();
        int meter = plug_meter();
        sim::meter(meter).faults.lostReplyOnCommand = lost;
        const Result r = run({"--timeout", "20", "read"});
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_THAT(read_back_text("csv", r.out), ElementsAreArray(CSV_CELSIUS));
        // The device is released between runs, so the next sim::reset finds no handle held.
        release_device();
        // A count run starts with the same two commands as a read, the link check and the count,
        // so only those two lost replies are checked for it as well.
        if (lost <= 2) {
            sim::reset();
            meter = plug_meter();
            sim::meter(meter).faults.lostReplyOnCommand = lost;
            const Result count = run({"--timeout", "20", "count"});
            EXPECT_EQ(count.status, EXIT_DONE) << count.err;
            EXPECT_EQ(count.out, "3\n");
            release_device();
        }
    }
}

// Command 4 is record 2's request, so the read is waiting in the channel when the signal comes.
TEST_F(ToolTest, SignalDuringAReadLeavesNoFile) {
    const int meter = plug_meter();
    sim::meter(meter).faults.silentFromCommand = 4; // waits at record 2
    // The program's stop flag is set directly rather than by raising SIGINT, so the test process
    // itself is not interrupted.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopSignal = SIGINT;
    });
    // A wait long enough for the signal to come during it, however late.
    const Result r = run({"--timeout", "1000", "read", "-o", (dir / "records.csv").string()});
    stopper.join();
    EXPECT_EQ(r.status, EXIT_INTERRUPTED);
    // Neither records.csv nor a temporary or partial file remains. Nothing else in this test wrote
    // to the folder, so it is empty.
    EXPECT_THAT(files(), IsEmpty());
}

// Builds an 8-byte reply whose last byte is the low eight bits of the sum of the first seven. For
// example, seven bytes summing to 0x123 give 0x23, because the uint8_t cast wraps.
std::vector<std::uint8_t> short_reply(std::uint8_t code, std::uint8_t data) {
    std::vector<std::uint8_t> r = {0x51, code, data, 0, 0, 0, REPLY_MARK, 0};
    for (std::size_t i = 0; i < 7; ++i) {
        r[7] = static_cast<std::uint8_t>(r[7] + r[i]);
    }
    return r;
}

// Only the first 30 bytes of the encoded reply frame go into the script.
std::vector<std::uint8_t> record_reply(const sim::Record& record) {
    const ReplyFrame f = encode_record_reply(record);
    return {f.begin(), f.begin() + 30};
}

// The script takes plain byte vectors, so each command frame is copied into one.
std::vector<std::uint8_t> bytes(const CommandFrame& f) {
    return {f.begin(), f.end()};
}

// The script answers the link check, then a count reply carrying 2, then record 0's request with
// its reply plus a second copy, then record 1's request with the third test record. The second
// copy must not be taken as the next record.
TEST_F(ToolTest, AReplyThatComesTwiceIsTakenOnce) {
    const std::vector<sim::Record> records = test_records();
    const int meter = plug_meter({});
    sim::script(
        meter,
        {{bytes(link_check_frame()), short_reply(CMD_LINK_CHECK, 0), {}},
         {bytes(record_count_frame()), short_reply(CMD_RECORD_COUNT, 2), {}},
         {bytes(read_record_frame(0)), record_reply(records[0]), {{30, record_reply(records[0])}}},
         {bytes(read_record_frame(1)), record_reply(records[2]), {}},
         {bytes(link_check_frame()), short_reply(CMD_LINK_CHECK, 0), {}}});
    const Result r = run({"--timeout", "200", "read"});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    // There are only two rows: the duplicate was dropped, and the third test record comes out with
    // index 2 because it was the second record asked for.
    EXPECT_THAT(read_back_text("csv", r.out),
                ElementsAreArray({CSV_CELSIUS[0], CSV_CELSIUS[1],
                                  std::string("2|2024-02-29|23:59|0x0000|655.3|0.0|-327.6|"
                                              "0123456789ABCDEF")}));
    // No unexpected command arrived and every scripted exchange was used, so the duplicate caused
    // no extra request.
    EXPECT_THAT(sim::script_mismatches(meter), IsEmpty());
    EXPECT_TRUE(sim::script_finished(meter));
}

TEST_F(ToolTest, ReplyWithoutItsEndMarkIsAskedForAgain) {
    const int meter = plug_meter();
    // In a read, command 4 is record 2's first request. Its bad reply is rejected and the request
    // goes out one more time.
    sim::meter(meter).faults.wrongMarkOnCommand = 4; // the first reply for record 2
    const Result r = run({"--timeout", "200", "read"});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_THAT(read_back_text("csv", r.out), ElementsAreArray(CSV_CELSIUS));
    EXPECT_EQ(sends_of(meter, read_record_frame(1)), 2);
}

// One case holds a fault set, the command line that follows --timeout 20, the expected exit status
// and a piece of the single error line.
struct FailureCase {
    const char* name;
    sim::Faults faults;
    std::vector<std::string> args;
    int status;
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class MeterFailures : public ToolTest, public ::testing::WithParamInterface<FailureCase> {};

// Each fault must end the run with exactly one line on stderr, and that line must contain the
// case's message.
TEST_P(MeterFailures, OneLineAndItsStatus) {
    const FailureCase& c = GetParam();
    const int meter = plug_meter();
    sim::meter(meter).faults = c.faults;
    std::vector<std::string> args = {"--timeout", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The meter answers nothing from its first command on.
sim::Faults silent() {
    sim::Faults f;
    f.silentFromCommand = 1;
    return f;
}
sim::Faults wrong_mark() {
    sim::Faults f;
    f.wrongMark = true;
    return f;
}
sim::Faults wrong_echo_after_link() {
    sim::Faults f;
    f.wrongEcho = true;
    return f;
}
sim::Faults denied() {
    sim::Faults f;
    f.denyAccess = true;
    return f;
}
sim::Faults failing_writes() {
    sim::Faults f;
    f.failWrites = true;
    return f;
}

// The "3 times, 20 ms each" in the messages comes from the retry count and the --timeout 20 the
// test puts before each case's arguments. When --id is given, the access hint names the udev-rule
// command with those IDs instead of the install command.
INSTANTIATE_TEST_SUITE_P(
    Tool, MeterFailures,
    ::testing::Values(
        FailureCase{"SilentAtLinkCheck",
                    silent(),
                    {"count"},
                    EXIT_METER_FAILED,
                    "stopped answering at the link check (asked 3 times, 20 ms each)"},
        FailureCase{"WrongMarkAlways",
                    wrong_mark(),
                    {"read"},
                    EXIT_METER_FAILED,
                    "answered wrongly at the link check (asked 3 times)"},
        FailureCase{"WrongEcho",
                    wrong_echo_after_link(),
                    {"clear", "--yes"},
                    EXIT_METER_FAILED,
                    "answered wrongly at the link check"},
        FailureCase{"WritesFail",
                    failing_writes(),
                    {"read"},
                    EXIT_METER_FAILED,
                    "unplugged or could not be reached at the link check"},
        FailureCase{"AccessDenied",
                    denied(),
                    {"read"},
                    EXIT_NO_METER,
                    "no permission to open /dev/hidraw-sim0; `sudo kx2740 udev-rule --install` "
                    "installs the udev rule"},
        FailureCase{"AccessDeniedOtherIds",
                    denied(),
                    {"--id", BUILD_IDS, "count"},
                    EXIT_NO_METER,
                    "`kx2740 --id " + BUILD_IDS + " udev-rule`"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which meter

TEST_F(ToolTest, SeveralMetersNeedDevice) {
    plug_meter();
    // The other HID device takes /dev/hidraw-sim1, so the two meters are at sim0 and sim2.
    sim::plug(sim::other_device());
    // The second meter holds only the third test record, so its output can be told from the first
    // meter's.
    const int second = plug_meter({test_records()[2]});
    const Result r = run({"read"});
    EXPECT_EQ(r.status, EXIT_NO_METER);
    EXPECT_THAT(r.err, HasSubstr("2 meters are plugged in; choose one with --device: "
                                 "/dev/hidraw-sim0, /dev/hidraw-sim2"));
    // Meter 0 received no report: with two candidates, the program asks neither of them.
    EXPECT_EQ(sim::written_reports(0).size(), 0u);

    const Result picked = run({"--device", sim::meter(second).path, "read"});
    EXPECT_EQ(picked.status, EXIT_DONE) << picked.err;
    EXPECT_THAT(
        read_back_text("csv", picked.out),
        ElementsAreArray({CSV_CELSIUS[0], std::string("1|2024-02-29|23:59|0x0000|655.3|0.0|-327.6|"
                                                      "0123456789ABCDEF")}));
    // Naming a node that is not a meter with the build's IDs gives the same no-meter status as
    // having no meter at all.
    const Result wrongNode = run({"--device", "/dev/hidraw-sim1", "count"});
    EXPECT_EQ(wrongNode.status, EXIT_NO_METER);
    EXPECT_THAT(wrongNode.err,
                HasSubstr("no meter with IDs " + BUILD_IDS + " at /dev/hidraw-sim1"));
}

TEST_F(ToolTest, ListShowsMetersOrEveryDevice) {
    plug_meter();
    sim::plug(sim::other_device());
    // The table is tab-separated. A meter with no serial shows '-' in the table but an empty cell
    // in CSV and JSON.
    const std::string header = "DEVICE\tID\tSERIAL\tPRODUCT\n";
    EXPECT_EQ(run({"list"}).out, header + "/dev/hidraw-sim0\t" + BUILD_IDS + "\t-\tKX-2740\n");
    // --all also lists the device that is not a meter, with its own IDs and a generic product
    // name.
    EXPECT_EQ(run({"list", "--all"}).out, header + "/dev/hidraw-sim0\t" + BUILD_IDS +
                                              "\t-\tKX-2740\n"
                                              "/dev/hidraw-sim1\t046d:c077\t-\tHID device\n");
    EXPECT_EQ(run({"list", "-f", "csv"}).out,
              "device,id,serial,product\n/dev/hidraw-sim0," + BUILD_IDS + ",,KX-2740\n");
    EXPECT_EQ(run({"list", "--crlf"}).out,
              "device,id,serial,product\r\n/dev/hidraw-sim0," + BUILD_IDS + ",,KX-2740\r\n");
    // -f placed before the command works as a global option, and JSON gives one object per line.
    EXPECT_EQ(run({"-f", "json", "list"}).out, "{\"device\":\"/dev/hidraw-sim0\",\"id\":\"" +
                                                   BUILD_IDS +
                                                   "\",\"serial\":\"\",\"product\":\"KX-2740\"}\n");
    // An --id that matches no plugged device gives the no-meter status.
    const Result none = run({"--id", "1234:5678", "list"});
    EXPECT_EQ(none.status, EXIT_NO_METER);
    EXPECT_THAT(none.err, HasSubstr("no meter with IDs 1234:5678"));
}

// ---------------------------------------------------------------------------
// Clear

TEST_F(ToolTest, ClearNeedsYesAndThenEmptiesTheMeter) {
    const int meter = plug_meter();
    // Without --yes and without a terminal, the clear is refused before any report is written, and
    // the meter keeps its three records.
    const Result refused = run({"clear"});
    EXPECT_EQ(refused.status, EXIT_USAGE);
    EXPECT_THAT(refused.err, HasSubstr("give --yes"));
    EXPECT_EQ(sim::written_reports(meter).size(), 0u);
    EXPECT_EQ(sim::meter(meter).records.size(), 3u);

    const Result cleared = run({"clear", "--yes"});
    EXPECT_EQ(cleared.status, EXIT_DONE) << cleared.err;
    EXPECT_TRUE(sim::meter(meter).records.empty());
    EXPECT_EQ(run({"count"}).out, "0\n");
}

// Of these answers, only y and YES erase. An empty line, n, a longer answer and end of input with
// nothing typed all refuse with the usage status.
TEST_F(ToolTest, ClearOnATerminalShowsTheCountAndAsks) {
    struct Case {
        const char* typed;
        bool erased;
    };
    for (const Case& c : {Case{"y\n", true}, Case{"YES\n", true}, Case{"\n", false},
                          Case{"n\n", false}, Case{"yes please\n", false}, Case{"", false}}) {
        SCOPED_TRACE(std::string("typed: ") + c.typed);
        // A fresh simulator for each answer gives every case a meter holding three records.
        sim::reset();
        const int meter = plug_meter();
        const Result r = run({"clear"}, std::string(c.typed));
        EXPECT_THAT(r.err, HasSubstr("The meter holds 3 records. Erase them all? [y/N] "));
        EXPECT_EQ(r.status, c.erased ? EXIT_DONE : EXIT_USAGE) << r.err;
        EXPECT_EQ(sim::meter(meter).records.empty(), c.erased);
        if (!c.erased) {
            EXPECT_THAT(r.err, HasSubstr("nothing was erased"));
        }
    }
}

// ---------------------------------------------------------------------------
// Output files

TEST_F(ToolTest, ExistingFileIsReplacedOnlyWithForce) {
    const int meter = plug_meter();
    const fs::path file = dir / "records.csv";
    std::ofstream(file) << "keep me";
    // A file already at the path stops the read before the meter is asked, and the file keeps its
    // content.
    const Result r = run({"read", "-o", file.string()});
    EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(r.err, HasSubstr("records.csv exists (--force replaces it)"));
    EXPECT_EQ(read_file(file), "keep me");
    EXPECT_EQ(sim::written_reports(meter).size(), 0u); // the meter was not asked

    EXPECT_EQ(run({"read", "-o", file.string(), "--force"}).status, EXIT_DONE);
    EXPECT_THAT(read_back("csv", file), ElementsAreArray(CSV_CELSIUS));
    EXPECT_THAT(files(), ElementsAreArray({"records.csv"}));
}

// --force writes where a file may be written: over a regular file of ours
// (by a new file, 0600), or into a FIFO as into stdout. Anything else is
// refused before the meter is asked.
TEST_F(ToolTest, ForceReplacesOnlyARegularFileOfOursAndByANewPrivateOne) {
    // The old 0640 file is replaced by a new 0600 file owned by the effective user, with a
    // different inode, so the old file's mode does not carry over.
    const int meter = plug_meter();
    const fs::path file = dir / "records.csv";
    std::ofstream(file) << "ours";
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat old {};
    ASSERT_EQ(::lstat(file.c_str(), &old), 0);
    const Result replaced = run({"read", "--force", "-o", file.string()});
    ASSERT_EQ(replaced.status, EXIT_DONE) << replaced.err;
    EXPECT_THAT(read_back("csv", file), ElementsAreArray(CSV_CELSIUS));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(st.st_ino, old.st_ino);
    fs::remove(file);

    // Each case plants a different kind of thing at the target path. Every one must be refused
    // with exactly the given message, with the path left as it was and the file a link points at
    // untouched.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::vector<std::string> extra;
        const char* says;
    };
    const fs::path kept = dir / "kept.csv";
    const Case cases[] = {
        {"symbolic link",
         [&](const fs::path& p) { fs::create_symlink(kept, p); },
         {},
         "is a symbolic link, which is never followed"},
        {"dangling symbolic link",
         [&](const fs::path& p) { fs::create_symlink(dir / "none", p); },
         {},
         "is a symbolic link, which is never followed"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, {}, "is a folder"},
        {"FIFO for a workbook",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         {"-f", "xlsx"},
         "is a FIFO; -f xlsx writes a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // kept.csv is rewritten for each case, so a write through the symbolic link would show up
        // as changed content.
        std::ofstream(kept) << "mine";
        const fs::path target = dir / "target";
        c.plant(target);
        // symlink_status reports on the link itself, not on what it points at, so a replaced link
        // would show as a different type.
        const auto before = fs::symlink_status(target).type();
        std::vector<std::string> args = {"read", "--force", "-o", target.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED);
        EXPECT_EQ(r.err, "kx2740: " + target.string() + " " + c.says + "\n");
        EXPECT_EQ(fs::symlink_status(target).type(), before);
        EXPECT_EQ(read_file(kept), "mine");
        // Only kept.csv and the target remain in the folder, so the refused run left no temporary
        // file.
        EXPECT_THAT(files(), ElementsAreArray({"kept.csv", "target"})); // no temporary
        fs::remove_all(target);
        fs::remove(kept);
    }
    // The six reports are the first read's link check, count, three record requests and closing
    // link check, so no refused case reached the meter.
    EXPECT_EQ(sim::written_reports(meter).size(), 6u) << "only the first read asked the meter";
}

// A reader thread opens the FIFO, which blocks until a writer opens it, and then takes everything
// written until the writer closes.
TEST_F(ToolTest, ForceWritesIntoAFifoAsIntoStdout) {
    plug_meter();
    const fs::path fifo = dir / "records.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        got = text.str();
    });
    // The same FIFO by a second name: the reader's wait ends even if the
    // FIFO's own name no longer names it.
    const fs::path same = dir / "records.fifo.same";
    // The hard link is the same FIFO under a second name.
    fs::create_hard_link(fifo, same);
    const Result r = run({"read", "--force", "-f", "json", "-o", fifo.string()});
    // If the program never opened the FIFO, this non-blocking open releases the reader's blocked
    // open, and the close then gives it end of file. If no reader is waiting, the open fails and
    // nothing is done.
    const int end = ::open(same.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (end >= 0) {
        ::close(end);
    }
    reader.join();
    fs::remove(same);
    ASSERT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_THAT(read_back_text("json", got), ElementsAreArray(JSON_CELSIUS));
    // The path is still a FIFO: it was written into, not replaced by a regular file.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    // stdout.json is the copy that read_back_text made, not a file written by the program.
    EXPECT_THAT(files(), ElementsAreArray({"records.fifo", "stdout.json"}));
}

// A null device of the user's own: only root can make one.
TEST_F(ToolTest, ForceWritesIntoACharacterDeviceAsIntoStdout) {
    plug_meter();
    struct stat system {};
    // /dev/null's device number is read first and used to make a node for the same device in the
    // test folder.
    ASSERT_EQ(::lstat("/dev/null", &system), 0);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a character device";
    }
    const fs::path device = dir / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, system.st_rdev), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(device.c_str(), &before), 0);
    const Result r = run({"read", "--force", "-o", device.string()});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    struct stat after {};
    ASSERT_EQ(::lstat(device.c_str(), &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    // The node keeps the same inode, mode and device number afterwards, so the program wrote into
    // it rather than replacing it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

// Another user's files in a shared sticky folder, as in /tmp, for a user
// who runs kx2740 there: their FIFO is never written into and their file
// never replaced, both refused before the meter is asked, with no word of
// --force, and no temporary is left.
TEST_F(ToolTest, ForceOntoAnotherUsersFilesInASharedFolderLosesNothingAndLeaksNothing) {
    // The other user's files are owned by uid 65534 and the program runs as uid 64999 through
    // setpriv; both steps need root to arrange.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run kx2740 as another user";
    }
    const uid_t owner = 65534;
    const uid_t user = 64999; // no account: only the program runs as it
    ::chmod(dir.c_str(), 0755);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path theirs = shared / "records.csv";
    std::ofstream(theirs) << "theirs";
    const fs::path fifo = shared / "records.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    for (const fs::path& p : {theirs, fifo}) {
        ::chmod(p.c_str(), 0666);
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    }
    // Runs the demo program in a child as the other uid, with a matching gid and no supplementary
    // groups. stderr goes to a file that is read back afterwards, and stdout is discarded.
    const auto run_as_user = [&](const std::string& target, std::string& err) {
        const fs::path errFile = dir / "err.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            const std::string reuid = "--reuid=" + std::to_string(user);
            const std::string regid = "--regid=" + std::to_string(user);
            ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups",
                    KX2740_DEMO_PROGRAM, "--demo", "--quiet", "read", "--force", "-o",
                    target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        err = read_file(errFile);
        fs::remove(errFile);
        // A child killed by a signal reports 128 plus the signal number, as a shell does; a failed
        // exec leaves 127.
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    };
    std::string err;
    EXPECT_EQ(run_as_user(fifo.string(), err), EXIT_OUTPUT_FAILED);
    // Neither message mentions --force, unlike the refusals for the user's own files.
    EXPECT_EQ(err, "kx2740: " + fifo.string() + " is a FIFO of another user\n");

    EXPECT_EQ(run_as_user(theirs.string(), err), EXIT_OUTPUT_FAILED);
    EXPECT_EQ(err, "kx2740: " + theirs.string() + " belongs to another user\n");
    EXPECT_EQ(read_file(theirs), "theirs");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(shared)) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // Only the two planted names remain in the shared folder, so no temporary was made there.
    EXPECT_THAT(left, ElementsAreArray({"records.csv", "records.fifo"}));
}

// The meter fails at record 3 of 3: records 1 and 2 stay in FILE.partial,
// a new file of the mode -o files get, never one that was there.
TEST_F(ToolTest, ReadThatTheMeterFailsKeepsItsRecordsAsPartial) {
    struct Case {
        const char* format;
        const Lines* rows;
        std::size_t kept; // rows the reader gives for two records
    };
    // Each format runs in a fresh simulator; the kept count is the reader's rows for two records,
    // with a header line for CSV and none for JSON.
    for (const Case& c : {Case{"csv", &CSV_CELSIUS, 3}, Case{"json", &JSON_CELSIUS, 2}}) {
        SCOPED_TRACE(c.format);
        sim::reset();
        const int meter = plug_meter();
        // The meter is silent from command 5, record 3's request, so two records are read before
        // it fails.
        sim::meter(meter).faults.silentFromCommand = 5; // link, count, records 1 and 2
        const fs::path file = dir / (std::string("records.") + c.format);
        const std::string partial = file.string() + ".partial";
        const Result r = run({"--timeout", "20", "read", "-o", file.string()});
        EXPECT_EQ(r.status, EXIT_METER_FAILED);
        // The whole error line is fixed: the cause, the retry count and the name of the partial
        // file.
        EXPECT_EQ(r.err, "kx2740: the meter stopped answering at record 3 of 3 (asked 3 times, "
                         "20 ms each); the 2 records read are kept in " +
                             partial + "\n");
        // Only the .partial file remains; the file named by -o was never made.
        EXPECT_THAT(files(), ElementsAreArray({file.filename().string() + ".partial"}));
        EXPECT_THAT(read_back(c.format, partial),
                    ElementsAreArray(Lines(c.rows->begin(), c.rows->begin() + c.kept)));
        struct stat st {};
        ASSERT_EQ(::stat(partial.c_str(), &st), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

        // Never over a partial file that is there, and never dropped: the
        // next free name.
        release_device();
        sim::reset();
        const int again = plug_meter();
        sim::meter(again).faults.silentFromCommand = 5;
        // An older partial file at that name pushes the new one to .partial.1, and the older file
        // keeps its content.
        std::ofstream(partial) << "an older read";
        const Result second = run({"--timeout", "20", "read", "-o", file.string()});
        EXPECT_EQ(second.status, EXIT_METER_FAILED);
        EXPECT_THAT(second.err, HasSubstr("at record 3 of 3"));
        EXPECT_THAT(second.err, HasSubstr("; the 2 records read are kept in " + partial + ".1\n"));
        EXPECT_EQ(read_file(partial), "an older read");
        EXPECT_THAT(read_back(c.format, partial + ".1"),
                    ElementsAreArray(Lines(c.rows->begin(), c.rows->begin() + c.kept)));
        EXPECT_THAT(files(), ElementsAreArray({file.filename().string() + ".partial",
                                               file.filename().string() + ".partial.1"}));
        fs::remove(partial);
        fs::remove(partial + ".1");
        release_device();
    }
    // A workbook is kept whole or not at all.
    sim::reset();
    // A workbook gets no partial file, so the failed read leaves the folder empty.
    const int meter = plug_meter();
    sim::meter(meter).faults.silentFromCommand = 5;
    const Result xlsx =
        run({"--timeout", "20", "read", "-f", "xlsx", "-o", (dir / "records.xlsx").string()});
    EXPECT_EQ(xlsx.status, EXIT_METER_FAILED);
    EXPECT_THAT(xlsx.err, Not(HasSubstr("partial")));
    EXPECT_THAT(files(), IsEmpty());
}

// ---------------------------------------------------------------------------
// read --clear

// What the meter holds and what read --clear made of it, for a check stored
// at the meter at one point of the exchange: commands 1 link check, 2
// count, 3..5 records, 6 the closing link check, 7 the link check and 8 the
// count before the clear, 9 the clear.
struct ClearCase {
    // Used as the case's name in test names and failures.
    const char* name;
    std::optional<int> storedBefore; // the command a new check comes before
    std::optional<int> silentFrom;   // the meter stops answering at this command
    int status;
    std::size_t left;                        // records in the meter afterwards
    std::size_t inFile;                      // records in the file afterwards (0: no file)
    std::optional<ReadClearOutcome> outcome; // told to the audit hook
    const char* says;                        // on stderr
};

void PrintTo(const ClearCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadClear : public ToolTest, public ::testing::WithParamInterface<ClearCase> {};

// Each case runs one read --clear into a CSV file with a hook that collects audit events. It then
// checks the meter's records, the file, the event and how many clears were sent.
TEST_P(ReadClear, ClearsOnlyWhatWasReadAndKept) {
    const ClearCase& c = GetParam();
    const int meter = plug_meter();
    // The new check differs from the first record only in its minute.
    sim::Record later = test_records()[0];
    later.minute = 42;
    if (c.storedBefore) {
        sim::meter(meter).faults.storedChecks = {{*c.storedBefore, later}};
    }
    sim::meter(meter).faults.silentFromCommand = c.silentFrom;
    const fs::path file = dir / "records.csv";
    ToolIo io;
    std::vector<ReadClearEvent> events;
    // The hook is called once with the outcome in each case where the read itself finished; a read
    // that failed gives no event.
    io.auditReadClear = [&](const ReadClearEvent& e) { events.push_back(e); };
    const Result r =
        run_kx2740_in_memory({"--timeout", "20", "read", "--clear", "-o", file.string()}, io);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(sim::meter(meter).records.size(), c.left);
    if (c.inFile > 0) {
        // The expected lines are one more than inFile, because of the CSV header.
        EXPECT_THAT(read_back("csv", file),
                    ElementsAreArray(Lines(CSV_CELSIUS.begin(),
                                           CSV_CELSIUS.begin() + 1 + static_cast<long>(c.inFile))));
    } else {
        EXPECT_FALSE(fs::exists(file));
    }
    ASSERT_EQ(events.size(), c.outcome ? 1u : 0u);
    if (c.outcome) {
        EXPECT_EQ(events[0].outcome, *c.outcome);
        // In every case with an event, all three records were read before the outcome.
        EXPECT_EQ(events[0].recordsRead, 3);
    }
    // The clear goes out only after a count that equals the records read.
    EXPECT_EQ(sends_of(meter, clear_memory_frame()),
              c.outcome == ReadClearOutcome::Cleared ? 1 : 0);
}

// Command numbers follow the list above the struct. A check stored before command 4 arrives during
// the read; one stored before 7 or 8 arrives after it. Silence from 8 loses the count after the
// read, while silence from 4 fails the read itself, so no file is kept and no event is told.
INSTANTIATE_TEST_SUITE_P(
    Tool, ReadClear,
    ::testing::Values(
        ClearCase{"NothingNew",
                  {},
                  {},
                  EXIT_DONE,
                  0,
                  3,
                  ReadClearOutcome::Cleared,
                  "the meter's memory is cleared"},
        ClearCase{"ACheckStoredDuringTheRead",
                  4,
                  {},
                  EXIT_NOT_CLEARED,
                  4,
                  3,
                  ReadClearOutcome::CountChanged,
                  "the meter holds 4 records now, not the 3 read, so nothing was erased"},
        ClearCase{"ACheckStoredBetweenTheReadAndTheClear",
                  7,
                  {},
                  EXIT_NOT_CLEARED,
                  4,
                  3,
                  ReadClearOutcome::CountChanged,
                  "nothing was erased"},
        ClearCase{"ACheckStoredJustBeforeTheCount",
                  8,
                  {},
                  EXIT_NOT_CLEARED,
                  4,
                  3,
                  ReadClearOutcome::CountChanged,
                  "nothing was erased"},
        ClearCase{"TheMeterFailsAtTheCount",
                  {},
                  8,
                  EXIT_METER_FAILED,
                  3,
                  3,
                  ReadClearOutcome::MeterFailed,
                  "when asked for the record count (asked 3 times, 20 ms each) after the read; "
                  "the records read are kept, nothing was erased"},
        ClearCase{
            "TheMeterFailsDuringTheRead", {}, 4, EXIT_METER_FAILED, 3, 0, {}, "at record 2 of 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// An output the read does not need (the history) did not keep the records:
// nothing is erased.
TEST_F(ToolTest, ReadClearErasesNothingWhenTheHistoryFailed) {
    const int meter = plug_meter();
    // A plain file at the data folder's path makes the history impossible to open, while the -o
    // file can still be written.
    const fs::path notAFolder = dir / "share";
    std::ofstream(notAFolder) << "a file where the data folder would be";
    const char* old = std::getenv("XDG_DATA_HOME");
    // The fixture's value is kept and put back right after the run, before any check.
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", notAFolder.c_str(), 1);
    const Result r = run({"read", "--history", "--clear", "-o", (dir / "records.csv").string()});
    kept ? ::setenv("XDG_DATA_HOME", kept->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(r.err, HasSubstr("this read is not kept in the history"));
    EXPECT_THAT(r.err, HasSubstr("nothing was erased: not every output took the records read"));
    // The meter keeps all three records even though the CSV file holds every one of them.
    EXPECT_EQ(sim::meter(meter).records.size(), 3u);
    EXPECT_THAT(read_back("csv", dir / "records.csv"), ElementsAreArray(CSV_CELSIUS));
}

TEST_F(ToolTest, UnwritableFolderIsAnOutputError) {
    plug_meter();
    // (A missing folder is made: a file where the folder should be is not.)
    std::ofstream(dir / "not-a-folder") << "x";
    const Result r = run({"read", "-o", (dir / "not-a-folder" / "records.csv").string()});
    EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED);
    // The message names the folder that could not be opened, not only the file.
    EXPECT_THAT(r.err, HasSubstr("records.csv could not be written: the folder " +
                                 (dir / "not-a-folder").string() + " cannot be opened"));
}

// ---------------------------------------------------------------------------
// Command line

struct UsageCase {
    // The arguments given to run, and a piece of the expected error line.
    std::vector<std::string> args;
    const char* message;
};

// Prints each argument in brackets, so empty arguments and ones with spaces are visible in test
// names and failures.
void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& a : c.args) {
        *os << "[" << a << "]";
    }
}

class UsageErrors : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Every usage error also points to --help and is found before any report reaches the meter.
TEST_P(UsageErrors, StatusOneAndTheReason) {
    const int meter = plug_meter();
    const Result r = run(GetParam().args);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_THAT(r.err, HasSubstr(GetParam().message));
    EXPECT_THAT(r.err, HasSubstr("Try 'kx2740 --help'."));
    EXPECT_EQ(sim::written_reports(meter).size(), 0u);
}

// A malformed --id is echoed back exactly as given. A well-formed one with short hex parts is
// padded to four digits before the zero check, so 1209:0 is named as 1209:0000.
INSTANTIATE_TEST_SUITE_P(
    Tool, UsageErrors,
    ::testing::Values(
        UsageCase{{"--id", "1209", "count"}, "--id takes a vendor and product ID as VVVV:PPPP"},
        UsageCase{{"--id", "12345:0001", "count"}, "not '12345:0001'"},
        UsageCase{{"--id", "zz:0001", "count"}, "not 'zz:0001'"},
        UsageCase{{"--id=1209:0001:1", "count"}, "not '1209:0001:1'"},
        UsageCase{{"--id", " 1209:0001", "count"}, "not ' 1209:0001'"},
        UsageCase{{"--id=", "count"}, "not ''"}, UsageCase{{"count", "--id"}, "--id needs a value"},
        UsageCase{{"--id", "0000:0000", "clear", "--yes"}, "0000:0000 cannot name a meter"},
        UsageCase{{"--id", "1209:0", "count"}, "1209:0000 cannot name a meter"},
        UsageCase{{"--id", "0:0001", "count"}, "0000:0001 cannot name a meter"},
        UsageCase{{"--timeout", "0", "read"}, "--timeout takes the reply wait"},
        UsageCase{{"read", "-f", "xml"}, "-f takes csv, json or xlsx"},
        UsageCase{{"read", "-f", "xlsx"}, "-f xlsx writes a file: give it with -o FILE"},
        UsageCase{{"read", "-f", "xlsx", "-o", "-"}, "-f xlsx writes a file"},
        UsageCase{{"read", "-f", "csv", "-o", "r.json"}, "-f csv disagrees with the .json of -o"},
        UsageCase{{"read", "-f", "json", "-o", "r.xlsx"}, "-f json disagrees with the .xlsx"},
        UsageCase{{"list", "-f", "xlsx"}, "list -f takes table, csv or json"},
        UsageCase{{"count", "-f", "csv"},
                  "--format goes with the read, list, history, thermometers and due commands"},
        UsageCase{{"read", "--yes"}, "--yes goes with the clear command"},
        UsageCase{{"count", "-o", "x.csv"}, "--output goes with the read and history commands"},
        UsageCase{{"read", "extra"}, "unexpected argument 'extra'"},
        UsageCase{{"erase"}, "unknown command 'erase'"}, UsageCase{{}, "no command given"},
        // How getopt_long reads a line, with our own messages.
        UsageCase{{"--vers"}, "unknown option --vers"},
        UsageCase{{"count", "--quiet=yes"}, "--quiet takes no value"},
        UsageCase{{"read", "-o"}, "--output needs a value"},
        UsageCase{{"-x", "count"}, "unknown option -x"}, UsageCase{{"-Vx"}, "unknown option -x"},
        UsageCase{{"read", "--", "--quiet"}, "unexpected argument '--quiet'"},
        UsageCase{{"count", "--timeout=0"}, "--timeout takes the reply wait"},
        UsageCase{{"clear", "--clear"}, "--clear goes with the read command"},
        UsageCase{{"count", "--crlf"},
                  "--crlf goes with the read, list, history, thermometers and due commands"},
        UsageCase{{"read", "--crlf", "-f", "json"}, "--crlf goes with CSV, not -f json"},
        UsageCase{{"read", "--crlf", "-o", "r.xlsx"}, "--crlf goes with CSV, not -f xlsx"},
        UsageCase{{"list", "-f", "table", "--crlf"}, "--crlf goes with CSV (-f csv)"},
        UsageCase{{"history", "-f", "json", "--crlf"}, "--crlf goes with CSV (-f csv)"},
        UsageCase{{"history", "summary", "records"},
                  "history takes summary, records, import FILE..., audit, verify, sync, "
                  "server-init, certificate, reads, report, documents, withdraw NUMBER or approve "
                  "NUMBER, not 'records'"},
        UsageCase{{"thermometers", "--all-stations"},
                  "--all-stations goes with the history and due commands"},
        UsageCase{{"history", "-f", "xlsx"}, "history -f takes table, csv or json, not 'xlsx'"}));

// The rule holds the IDs in the lowercase hex given by --id, and --version names the build's IDs.
TEST_F(ToolTest, UdevRuleHelpAndVersion) {
    EXPECT_EQ(run({"udev-rule"}).out, udev_rule_text({kDeviceVendorId, kDeviceProductId}));
    EXPECT_THAT(run({"--id", "abcd:00ef", "udev-rule"}).out,
                HasSubstr("ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"00ef\""));
    EXPECT_THAT(run({"--help"}).out, HasSubstr("clear [--yes]"));
    EXPECT_EQ(run({"--version"}).out, "kx2740 2 (meter IDs " + BUILD_IDS + ")\n");
}

// Each command's own help, however it is asked for.
TEST_F(ToolTest, HelpOfTheProgramAndOfEachCommand) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Every way of asking for help exits done, prints to stdout only, and includes the options
    // every command takes. -h wins even over a bad -f that follows it.
    const Case cases[] = {
        {{"-h"}, "kx2740 help [COMMAND]"},
        {{"help"}, "kx2740 help [COMMAND]"},
        {{"help", "read"}, "Usage: kx2740 read [-f csv|json|xlsx]"},
        {{"read", "--help"}, "disagrees with the extension"},
        {{"read", "-h", "-f", "xml"}, "Usage: kx2740 read"},
        {{"help", "list"}, "-f, --format FORMAT     table"},
        {{"clear", "--help"}, "[y/N]"},
        {{"count", "-h"}, "Usage: kx2740 count"},
        {{"--id", "abcd:0001", "udev-rule", "--help"}, "Usage: kx2740 [--id VVVV:PPPP] udev-rule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = run(c.args);
        EXPECT_EQ(r.status, EXIT_DONE);
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_THAT(r.out, HasSubstr("--timeout MS")); // the options every command takes
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(run({"-V"}).out, run({"--version"}).out);
    // help takes at most one command, and it must be a known one.
    EXPECT_EQ(run({"help", "read", "count"}).status, EXIT_USAGE);
    EXPECT_EQ(run({"help", "erase"}).status, EXIT_USAGE);
}

// -o - is stdout; without -f the format is -o's extension's.
TEST_F(ToolTest, OutputFormatFollowsTheExtensionAndDashIsStdout) {
    plug_meter();
    const Result dash = run({"read", "-o", "-"});
    EXPECT_EQ(dash.status, EXIT_DONE) << dash.err;
    EXPECT_THAT(files(), IsEmpty()); // no file named "-"
    EXPECT_THAT(read_back_text("csv", dash.out), ElementsAreArray(CSV_CELSIUS));

    struct Case {
        const char* name;
        const char* format;
        std::vector<std::string> extra;
    };
    // records.txt has no known extension and falls back to CSV; a -f that agrees with the
    // extension is accepted.
    for (const Case& c : {Case{"records.json", "json", {}}, Case{"records.xlsx", "xlsx", {}},
                          Case{"records.csv", "csv", {}}, Case{"records.txt", "csv", {}},
                          Case{"records.json", "json", {"-f", "json"}}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        std::vector<std::string> args = {"read", "-o", file.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        // The reader gives a header line for csv and xlsx, none for json.
        const Lines expected = std::string(c.format) == "json"
                                   ? JSON_CELSIUS
                                   : (std::string(c.format) == "csv" ? CSV_CELSIUS : XLSX_CELSIUS);
        EXPECT_THAT(read_back(c.format, file), ElementsAreArray(expected));
        fs::remove(file);
    }
}

TEST_F(ToolTest, SummaryLineEndsAReadOnATerminal) {
    plug_meter();
    const fs::path file = dir / "records.csv";
    // An empty typed text makes this a terminal run. The summary line appears then, but not with
    // --quiet or without a terminal.
    const Result r = run({"read", "-o", file.string()}, std::string());
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_THAT(r.err, HasSubstr("3 records \u2192 " + file.string() + " in "));
    EXPECT_THAT(run({"read", "-o", "-", "--quiet"}, std::string()).err, IsEmpty());
    EXPECT_THAT(run({"read"}).err, IsEmpty()); // not a terminal
    // read_summary groups thousands with a space and gives seconds with one decimal: 4.25 shows as
    // 4.2, 0.04 as 0.0 and 61 as 61.0.
    EXPECT_EQ(read_summary(2000, "records.csv", 4.25), "2 000 records \u2192 records.csv in 4.2 s");
    EXPECT_EQ(read_summary(1, "stdout", 0.04), "1 record \u2192 stdout in 0.0 s");
    EXPECT_EQ(read_summary(65535, "a.xlsx", 61), "65 535 records \u2192 a.xlsx in 61.0 s");
}

// What a terminal shows of `text`: "\r" goes back to the line's start,
// ESC [ K erases from there on, "\n" ends the line.
Lines screen(const std::string& text) {
    // Builds a list of lines, writing each character at the cursor column. For "ab\rX\033[K": a
    // and b fill columns 0 and 1, \r returns to column 0, X overwrites a, and the erase cuts the
    // line at column 1, leaving "X".
    Lines lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string& line = lines.back();
        if (text[i] == '\r') {
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            // Adding two, plus the loop's own step, moves past all three bytes of the erase
            // sequence.
            i += 2;
        } else if (text[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            line.resize(std::max(line.size(), column + 1));
            line[column++] = text[i];
        }
    }
    // A text ending in \n leaves an empty last line that a terminal would not show, so it is
    // dropped.
    if (lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// The bar is gone from the terminal when the read ends, is cut off by the
// meter or by a signal: only the closing line or the error is left.
TEST_F(ToolTest, TheProgressBarIsErasedWhenTheReadEnds) {
    const int meter = plug_meter();
    const Result done = run({"read", "-o", (dir / "records.csv").string()}, std::string());
    ASSERT_EQ(done.status, EXIT_DONE) << done.err;
    // "3/3 [" in the raw text shows the bar was drawn before it was erased.
    EXPECT_THAT(done.err, HasSubstr("3/3 [")); // the bar was drawn
    const Lines shown = screen(done.err);
    ASSERT_EQ(shown.size(), 1u) << done.err;
    EXPECT_THAT(shown[0], ::testing::StartsWith("3 records \u2192 "));

    // Link check, count, records 1 and 2 answered; then silence.
    sim::meter(meter).faults.silentFromCommand =
        static_cast<int>(sim::written_reports(meter).size()) + 5;
    const Result failed = run({"--timeout", "20", "read"}, std::string());
    EXPECT_EQ(failed.status, EXIT_METER_FAILED);
    EXPECT_THAT(failed.err, HasSubstr("1/3 ["));
    EXPECT_THAT(screen(failed.err), ElementsAreArray({::testing::StartsWith(
                                        "kx2740: the meter stopped answering at record 3 of 3")}));

    // Adding four makes record 2's request the first unanswered one, so the read is waiting when
    // the signal comes.
    sim::meter(meter).faults.silentFromCommand =
        static_cast<int>(sim::written_reports(meter).size()) + 4; // waits at record 2
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopSignal = SIGINT;
    });
    const Result stopped = run({"--timeout", "2000", "read"}, std::string());
    stopper.join();
    EXPECT_EQ(stopped.status, EXIT_INTERRUPTED);
    EXPECT_THAT(stopped.err, HasSubstr("1/3 ["));
    // An interrupted read leaves nothing on the screen: the bar is erased and no line takes its
    // place.
    EXPECT_THAT(screen(stopped.err), IsEmpty());
}

TEST_F(ToolTest, ProgressText) {
    // The count is right-aligned in six columns and the bar is 24 characters wide. With no time
    // passed, no rate or remaining time is shown.
    EXPECT_EQ(progress_text(0, 100, 0.0), "     0/100 [........................]");
    // 25 of 100 fills 6 of the 24 places. 25 records in 0.5 s is 50 rec/s, and the 75 left take
    // 1.5 s at that rate, shown as 0:02.
    EXPECT_EQ(progress_text(25, 100, 0.5),
              "    25/100 [######..................]     50 rec/s 0:02 left");
}

// ---------------------------------------------------------------------------
// Stdout that takes nothing

// A full disk, and a stdout that was closed (kx2740 holds a closed
// descriptor with /dev/null opened for reading, so writes fail the same way).
std::FILE* full_stream() {
    // Every write to /dev/full fails with ENOSPC.
    return std::fopen("/dev/full", "w");
}
std::FILE* closed_stream() {
    // dup2 puts /dev/null, opened read-only, under the temporary file's descriptor, so the
    // stream's writes fail with EBADF.
    std::FILE* f = std::tmpfile();
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ::dup2(readOnly, ::fileno(f));
    ::close(readOnly);
    return f;
}

struct PrintCase {
    std::vector<std::string> args;
    int status; // with stdout failing
};

void PrintTo(const PrintCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.args);
}

class BrokenStdout : public ToolTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(BrokenStdout, StatusFourAndOneLineNamingStdout) {
    // The history in the test's folder, for this test only.
    struct DataHome {
        std::optional<std::string> kept;
        // Sets the data home for the life of this object and restores the previous value when it
        // goes out of scope, even if an assertion ends the test early.
        explicit DataHome(const fs::path& to) {
            if (const char* old = std::getenv("XDG_DATA_HOME")) {
                kept = old;
            }
            ::setenv("XDG_DATA_HOME", to.c_str(), 1);
        }
        ~DataHome() {
            kept ? ::setenv("XDG_DATA_HOME", kept->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
        }
    } dataHome(dir / "share");
    plug_meter();
    // The history gets records first, so the history commands have rows to print into the failing
    // stream.
    ASSERT_EQ(run({"--quiet", "read", "--history"}).status, EXIT_DONE); // history has records
    struct Stream {
        const char* name;
        std::FILE* (*open)();
        int cause;
    };
    for (const Stream& s :
         {Stream{"/dev/full", full_stream, ENOSPC}, Stream{"closed", closed_stream, EBADF}}) {
        SCOPED_TRACE(s.name);
        std::FILE* out = s.open();
        ASSERT_NE(out, nullptr);
        const Result r = run(GetParam().args, std::nullopt, out);
        std::fclose(out);
        EXPECT_EQ(r.status, GetParam().status);
        // Only runs expected to fail on output have their message checked; the others report their
        // own status.
        if (GetParam().status == EXIT_OUTPUT_FAILED) {
            EXPECT_EQ(r.err, "kx2740: stdout could not be written: " +
                                 std::string(std::strerror(s.cause)) + "\n");
        }
    }
}

// Every printing command, help and version included, must fail with the output status when stdout
// fails.
INSTANTIATE_TEST_SUITE_P(
    Tool, BrokenStdout,
    ::testing::Values(
        PrintCase{{"--help"}, EXIT_OUTPUT_FAILED}, PrintCase{{"--version"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"help", "read"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"count", "-h"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"udev-rule"}, EXIT_OUTPUT_FAILED}, PrintCase{{"list"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"list", "-f", "json"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"count"}, EXIT_OUTPUT_FAILED}, PrintCase{{"read"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"read", "-f", "json", "-o", "-"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"history"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"history", "records", "-f", "json"}, EXIT_OUTPUT_FAILED},
        PrintCase{{"history", "-f", "table"}, EXIT_OUTPUT_FAILED},
        // Nothing for stdout: its state does not matter.
        PrintCase{{"--quiet", "clear", "--yes"}, EXIT_DONE},
        // A failure of its own is what a run tells.
        PrintCase{{"erase"}, EXIT_USAGE}));

// ---------------------------------------------------------------------------
// Traces

TEST_F(ToolTest, TraceReplaysTheSameRead) {
    // Recorded from a meter that answers late once and badly once.
    const int meter = plug_meter();
    // Command 3 is the first record request. Its first reply is rejected and the request is sent
    // again, and the trace records both.
    sim::meter(meter).faults.wrongMarkOnCommand = 3;
    const fs::path trace = dir / "trace.txt";
    const Result recorded = run({"--timeout", "30", "--trace", trace.string(), "read"});
    ASSERT_EQ(recorded.status, EXIT_DONE) << recorded.err;
    const std::string text = read_file(trace);
    // Each trace line gives the direction and the bytes in uppercase hex.
    EXPECT_THAT(text, HasSubstr("> 51 DA 00 00 00 00 A3 CE\n"));
    EXPECT_THAT(text, HasSubstr(" . reply rejected\n"));

    sim::reset();
    const int replay = plug_meter({});
    std::string error;
    // exchanges_from_trace turns the trace back into a script, filling error when a line cannot be
    // read.
    const auto exchanges = sim::exchanges_from_trace(text, error);
    ASSERT_TRUE(exchanges) << error;
    sim::script(replay, *exchanges);
    const Result replayed = run({"--timeout", "30", "read"});
    EXPECT_EQ(replayed.status, EXIT_DONE) << replayed.err;
    // The replayed read must print exactly what the recorded read printed.
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_THAT(sim::script_mismatches(replay), IsEmpty());
    EXPECT_TRUE(sim::script_finished(replay));
}

TEST_F(ToolTest, TraceFromAMeterThatAnsweredTwice) {
    // As a user could send it: the record request went out twice and both
    // replies came after the second send.
    const std::string reply = "1E 51 DA 87 28 05 00 00 00 00 00 49 0E 10 0E 00 0A FF 10 20 30 40 "
                              "5B 02 01 00 00 39 00 A5";
    // A trace laid out as the program writes it: a header, then on each line a time in seconds
    // followed either by a direction and hex bytes or by '.' and a note.
    const std::string trace = "# kx2740 2 trace\n"
                              "0.000100 > 51 BA 00 00 00 00 A3 AE\n"
                              "0.000900 < 08 51 BA 00 00 00 00 A5 B1\n"
                              "0.001000 > 51 2B 00 00 00 00 A3 1F\n"
                              "0.001700 < 08 51 2B 01 00 00 00 A5 23\n"
                              "0.001800 > 51 DA 00 00 00 00 A3 CE\n"
                              "1.001800 . no reply within 1000 ms\n"
                              "1.001900 > 51 DA 00 00 00 00 A3 CE\n"
                              "1.300000 < " +
                              reply + "\n1.300500 < " + reply +
                              "\n"
                              "1.300600 > 51 BA 00 00 00 00 A3 AE\n"
                              "1.301000 < 08 51 BA 00 00 00 00 A5 B1\n";
    std::string error;
    const auto exchanges = sim::exchanges_from_trace(trace, error);
    ASSERT_TRUE(exchanges) << error;
    // Five sends give five exchanges: the unanswered record request is one with no reply, and its
    // resend is one with two replies.
    ASSERT_EQ(exchanges->size(), 5u);
    // The first record request goes unanswered in the replay as in the trace.
    const int meter = plug_meter({});
    sim::script(meter, *exchanges);
    const Result r = run({"--timeout", "20", "read"});
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    // One record comes out, so the second reply is not taken as another record.
    EXPECT_THAT(read_back_text("csv", r.out), ElementsAreArray({CSV_CELSIUS[0], CSV_CELSIUS[1]}));
    EXPECT_THAT(sim::script_mismatches(meter), IsEmpty());
    EXPECT_TRUE(sim::script_finished(meter));

    // A line with a byte that is not hex stops the parse, and the error names its line.
    EXPECT_FALSE(sim::exchanges_from_trace("0.1 > 51 BA zz\n", error));
    EXPECT_EQ(error, "line 1: 'zz' is not a hex byte");
}

TEST_F(ToolTest, TraceFileIsNewAndPrivate) {
    plug_meter();
    const fs::path trace = dir / "trace.txt";
    // The umask is zero during the run, so the trace's 0600 mode comes from the program, not from
    // the mask.
    const mode_t mask = ::umask(0);
    const Result made = run({"--trace", trace.string(), "count"});
    ::umask(mask);
    ASSERT_EQ(made.status, EXIT_DONE) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Never over an existing file without --force, never through a link,
    // never the output file itself.
    std::ofstream(dir / "kept.txt") << "mine";
    fs::create_symlink(dir / "kept.txt", dir / "link.txt");
    // Three traces are refused: over an existing file without --force, through a symbolic link
    // even with --force, and onto the -o file itself.
    const std::vector<std::vector<std::string>> refused = {
        {"--trace", (dir / "kept.txt").string(), "count"},
        {"--force", "--trace", (dir / "link.txt").string(), "read", "-o",
         (dir / "out.csv").string()},
        {"--force", "--trace", (dir / "kept.txt").string(), "read", "-o",
         (dir / "kept.txt").string()},
    };
    for (const auto& args : refused) {
        const Result r = run(args);
        EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED) << args[1] << args[2] << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("the trace "));
        EXPECT_EQ(read_file(dir / "kept.txt"), "mine");
    }
    // Two reports, the link check and the count, come from the first run only.
    EXPECT_EQ(sim::written_reports(0).size(), 2u) << "only the first run asked the meter";

    // A FIFO of the user's only with --force; nobody reads it: a signal ends
    // the wait for a reader.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without --force a FIFO is refused, and the message says that --force would write into it.
    const Result unforced = run({"--trace", fifo.string(), "count"});
    EXPECT_EQ(unforced.status, EXIT_OUTPUT_FAILED);
    EXPECT_THAT(unforced.err,
                HasSubstr("the trace " + fifo.string() + " is a FIFO (--force writes into it)"));
    // Nobody opens the FIFO for reading, so the forced run waits for a reader until the signal,
    // set after 150 ms, ends it.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stopSignal = SIGINT;
    });
    // (--force goes with read -o.)
    const Result waited =
        run({"--force", "--trace", fifo.string(), "read", "-o", (dir / "out.csv").string()});
    stopper.join();
    EXPECT_EQ(waited.status, EXIT_INTERRUPTED);
}

// The program killed in the middle of a read: it blocks on a full pipe
// after some records, and every line of its trace up to there is whole.
TEST(TraceProgram, AKilledReadLeavesEveryLineOfTheTraceWhole) {
    // Runs the demo program as a real process rather than in memory, so that it can be killed.
    char tmpl[] = "/tmp/kx2740-killed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path trace = fs::path(tmpl) / "trace.txt";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096); // room for some JSON lines, not 40
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const std::string path = trace.string();
        ::execl(KX2740_DEMO_PROGRAM, KX2740_DEMO_PROGRAM, "--demo", "--quiet", "--trace",
                path.c_str(), "read", "-f", "json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Full: nothing more comes for a while.
    int queued = 0;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 100 ms until the bytes waiting in the pipe stay the same and non-zero five times
    // in a row, or until 30 s pass.
    while (still < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = 0;
        ::ioctl(out[0], FIONREAD, &now);
        // The steady count restarts whenever the pipe is empty or its fill has changed, so only a
        // pipe that has stopped filling counts.
        still = now > 0 && now == queued ? still + 1 : 0;
        queued = now;
    }
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    std::string records;
    char buf[4096];
    // What the program wrote before blocking is drained after the kill. The write end is closed
    // here and the child is gone, so read returns 0 at the end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        records.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string text = read_file(trace);
    fs::remove_all(tmpl);

    // A child that exited instead of being killed had written everything, and the test would then
    // say nothing about a killed read.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the read ended before the kill";
    const auto sent = std::count(records.begin(), records.end(), '\n');
    ASSERT_GT(sent, 0);
    // Fewer than 40 lines shows that the pipe held the program back before all records were out.
    ASSERT_LT(sent, 40);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // A whole line is either the header, or a time with six decimals followed by a direction and
    // hex byte pairs, or by '.' and a note.
    const std::regex whole(R"(# kx2740 .* trace: .*|\d+\.\d{6} ([<>]( [0-9A-F]{2})+|\. .+))");
    long replies = 0;
    for (const std::string& line : split_lines(text)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line;
        // Record replies in the trace begin with these bytes, as does the reply in the
        // hand-written trace above.
        replies += line.find(" < 1E 51 DA ") != std::string::npos ? 1 : 0;
    }
    // Every record on stdout came from a reply already in the trace, so the trace has at least as
    // many replies as there are printed records.
    EXPECT_GE(replies, sent) << "every record written out is in the trace";
}

TEST_F(ToolTest, AnotherUsersFifoOrFileNeverReceivesTheTrace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    }
    plug_meter();
    // As another user would leave them in /tmp: a FIFO anyone may write,
    // read by its owner, and a file anyone may write.
    ::chmod(dir.c_str(), 01777);
    // Both planted paths end up owned by uid 65534 and writable by all, in a sticky folder, as
    // another user's files would be in /tmp.
    const fs::path fifo = dir / "t.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    const fs::path file = dir / "theirs.txt";
    std::ofstream(file) << "theirs";
    ::chmod(file.c_str(), 0666);
    for (const fs::path& p : {fifo, file}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // Holding a reader open in non-blocking mode means a writer could open the FIFO without
    // waiting, so the test cannot hang if the program did open it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string fifoRefused = "the trace " + fifo.string() + " is a FIFO of another user\n";
    const std::string out = (dir / "out.csv").string();
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--trace", fifo.string(), "read"}, fifoRefused},
        {{"--force", "--trace", fifo.string(), "read", "-o", out}, fifoRefused},
        {{"--force", "--trace", file.string(), "read", "-o", out},
         "the trace " + file.string() + " belongs to another user\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, EXIT_OUTPUT_FAILED) << c.args[1];
        EXPECT_THAT(r.err, HasSubstr(c.error));
        EXPECT_THAT(r.out, IsEmpty());
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(read_file(file), "theirs");
    // Every refusal came before the first report to the meter.
    EXPECT_TRUE(sim::written_reports(0).empty()) << "the meter was never asked";
    // Its reader saw no writer come and go, and no byte.
    pollfd p{reader, POLLIN, 0};
    // A zero return means no data and no hang-up, so no writer opened and closed the FIFO.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "revents " << p.revents;
    ::close(reader);
}

} // namespace
