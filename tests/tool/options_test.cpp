// kx2740's command line as parse_options() reads it: every way of giving an
// option ends in the same ToolOptions, however often it is parsed in one
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_ids.h"
#include "tool/options.h"

// Beside ToolOptions, where GoogleTest looks for it.
void PrintTo(const ToolOptions& o, std::ostream* os) {
    *os << "command " << static_cast<int>(o.command) << ", help " << o.help << ", version "
        << o.version << ", id " << format_usb_id(o.id) << ", device '" << o.device << "', timeout "
        << o.timeoutMs << ", quiet " << o.quiet << ", format " << static_cast<int>(o.format)
        << ", list format " << static_cast<int>(o.listFormat) << ", F " << o.fahrenheit
        << ", output '" << o.output << "', force " << o.force << ", format given " << o.formatGiven
        << ", table " << o.table << ", history " << o.history << ", tolerance '" << o.tolerance
        << "', serial '" << o.serial << "', since '" << o.since << "', crlf " << o.crlf
        << ", clear " << o.clear << ", words";
    // Each word is quoted on its own, so an empty word or one with spaces stays visible when two
    // option sets differ.
    for (const std::string& w : o.historyArgs) {
        *os << " '" << w << "'";
    }
}

namespace {

// The baseline every expected value starts from: what a bare command should give, with the
// device's own vendor and product ids filled in and every other field left at its ToolOptions
// default.
ToolOptions defaults(Command command) {
    ToolOptions o;
    o.id = {kDeviceVendorId, kDeviceProductId};
    o.command = command;
    return o;
}

// Fails the current test if parse_options reports any message, but still returns the options so
// the caller can compare them too.
ToolOptions parsed(const std::vector<std::string>& args) {
    std::string error;
    const ToolOptions o = parse_options(args, error);
    EXPECT_EQ(error, "");
    return o;
}

// The options are thrown away; an empty string means the parse succeeded, so a case can check for
// success as well as for a message.
std::string error_of(const std::vector<std::string>& args) {
    std::string error;
    parse_options(args, error);
    return error;
}

// The name labels the generated test and its failure output; the args omit the program name, as
// parse_options is handed them.
struct LineCase {
    const char* name;
    std::vector<std::string> args;
    ToolOptions expected;
};

// Only the name is printed, so a failure report names the case instead of dumping its argument
// vector and the whole expected ToolOptions.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<LineCase> {};

// The whole ToolOptions is compared, so a field the parser sets that the case did not expect fails
// the test just as a missing one does.
TEST_P(CommandLine, GivesTheseOptions) {
    EXPECT_EQ(parsed(GetParam().args), GetParam().expected);
}

// In the cases below, an output ending in .json comes with the Json format, while "-" (which
// leaves output empty) and "--force" come with Csv.
ToolOptions read_to(const std::string& output, OutputFormat format) {
    ToolOptions o = defaults(Command::Read);
    o.output = output;
    o.format = format;
    return o;
}

// Takes the options by value and returns the changed copy; a lambda with no captures converts to
// the function pointer, so each case can state its changes inline.
ToolOptions with(ToolOptions o, void (*change)(ToolOptions&)) {
    change(o);
    return o;
}

// The final lambda names each generated test after its case, so a failure reads as
// Tool/CommandLine.GivesTheseOptions/<name>.
INSTANTIATE_TEST_SUITE_P(
    Tool, CommandLine,
    ::testing::Values(
        LineCase{
            "LongWithEquals", {"read", "--output=r.json"}, read_to("r.json", OutputFormat::Json)},
        LineCase{
            "LongThenValue", {"read", "--output", "r.json"}, read_to("r.json", OutputFormat::Json)},
        LineCase{"ShortThenValue", {"read", "-o", "r.json"}, read_to("r.json", OutputFormat::Json)},
        LineCase{
            "ShortWithValueAttached", {"read", "-or.json"}, read_to("r.json", OutputFormat::Json)},
        LineCase{"ValueThatLooksLikeAnOption",
                 {"read", "-o", "--force"},
                 read_to("--force", OutputFormat::Csv)},
        LineCase{"DashIsStdout", {"-o", "-", "read"}, read_to("", OutputFormat::Csv)},
        LineCase{"OptionsBeforeAndAfterTheCommand",
                 {"--quiet", "read", "--timeout", "20", "-u", "F", "--history"},
                 with(defaults(Command::Read),
                      [](ToolOptions& o) {
                          // "-u F" sets fahrenheit, and --history given after the command counts
                          // like the options before it.
                          o.quiet = true;
                          o.timeoutMs = 20;
                          o.fahrenheit = true;
                          o.history = true;
                      })},
        LineCase{"FormatBeforeItsCommand",
                 {"-f", "json", "list", "--all"},
                 with(defaults(Command::List),
                      [](ToolOptions& o) {
                          // A -f before list lands in listFormat, not format, and still marks
                          // formatGiven.
                          o.listFormat = ListFormat::Json;
                          o.formatGiven = true;
                          o.all = true;
                      })},
        LineCase{"GlobalOptionsWithEquals",
                 {"--id=abcd:00ef", "--device=/dev/hidraw3", "--trace=t.txt", "count", "--demo"},
                 with(defaults(Command::Count),
                      [](ToolOptions& o) {
                          // Both halves of --id are taken as hexadecimal, and idGiven records that
                          // the ids came from the line rather than from the defaults.
                          o.id = {0xabcd, 0x00ef};
                          o.idGiven = true;
                          o.device = "/dev/hidraw3";
                          o.trace = "t.txt";
                          o.demo = true;
                      })},
        LineCase{"HistoryWordsAndOptionsMixed",
                 {"history", "records", "-f", "table", "--tolerance=0.5", "--serial", "AB", "-uF",
                  "--since", "2024-01-01"},
                 with(defaults(Command::History),
                      [](ToolOptions& o) {
                          // Only "records" is a history word; "-f table" sets the table flag and
                          // formatGiven while format stays at its default, and "-uF" carries its
                          // value attached.
                          o.historyArgs = {"records"};
                          o.formatGiven = true;
                          o.table = true;
                          o.tolerance = "0.5";
                          o.serial = "AB";
                          o.fahrenheit = true;
                          o.since = "2024-01-01";
                      })},
        LineCase{"DashDashEndsTheOptions",
                 {"history", "import", "--", "--serial", "-f", "--"},
                 with(defaults(Command::History),
                      [](ToolOptions& o) {
                          // After the first "--" every argument, a second "--" included, is kept
                          // as a history word.
                          o.historyArgs = {"import", "--serial", "-f", "--"};
                      })},
        LineCase{"DashDashBeforeTheCommand",
                 {"--quiet", "--", "count"},
                 with(defaults(Command::Count), [](ToolOptions& o) { o.quiet = true; })},
        LineCase{"HelpWordBeforeTheCommand",
                 {"help", "read"},
                 with(defaults(Command::Read), [](ToolOptions& o) { o.help = true; })},
        LineCase{"FlagsInOneArgument",
                 {"-hV"},
                 with(defaults(Command::None),
                      [](ToolOptions& o) {
                          // Two flags joined in one argument both apply, and with no command word
                          // the command stays None.
                          o.help = true;
                          o.version = true;
                      })},
        LineCase{"ClearAndCrlfOfARead",
                 {"read", "--clear", "--crlf", "-o", "r.csv"},
                 with(read_to("r.csv", OutputFormat::Csv),
                      [](ToolOptions& o) {
                          o.clear = true;
                          o.crlf = true;
                      })},
        // --crlf chooses CSV where a table would be the default.
        LineCase{"CrlfMakesHistoryCsv",
                 {"history", "--crlf"},
                 with(defaults(Command::History),
                      [](ToolOptions& o) {
                          // For history, --crlf only marks formatGiven; table stays false.
                          o.crlf = true;
                          o.formatGiven = true;
                      })},
        LineCase{"CrlfMakesListCsv",
                 {"--crlf", "list"},
                 with(defaults(Command::List),
                      [](ToolOptions& o) {
                          // For list, --crlf sets listFormat to Csv but leaves formatGiven false,
                          // unlike an explicit -f.
                          o.crlf = true;
                          o.listFormat = ListFormat::Csv;
                      })},
        LineCase{"HelpStopsTheChecks",
                 {"read", "-h", "-f", "xml"},
                 with(defaults(Command::Read), [](ToolOptions& o) { o.help = true; })}),
    [](const auto& info) { return std::string(info.param.name); });

// Each message is ours, word for word; getopt_long prints nothing.
TEST(CommandLineErrors, OneLineOfOurOwnForEachMistake) {
    // Each case holds one line and the exact message expected for it.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        // A long option is known by its whole name: no abbreviations.
        {{"--vers"}, "unknown option --vers"},
        {{"read", "--out=x.csv"}, "unknown option --out"},
        {{"read", "--for"}, "unknown option --for"},
        {{"read", "--bogus=1"}, "unknown option --bogus"},
        {{"---x"}, "unknown option ---x"},
        {{"--=x"}, "unknown option --"},
        {{"count", "--quiet=yes"}, "--quiet takes no value"},
        {{"read", "-o"}, "--output needs a value"},
        {{"read", "--output"}, "--output needs a value"},
        {{"read", "-u"}, "--unit needs a value"},
        {{"-x", "count"}, "unknown option -x"},
        {{"-Vx"}, "unknown option -x"},
        {{"read", "--", "-o", "x.csv"}, "unexpected argument '-o'"},
        {{"--", "--help"}, "unknown command '--help'"},
        // The first mistake on the line is the one named.
        {{"erase", "--bogus"}, "unknown command 'erase'"},
        {{"--bogus", "erase"}, "unknown option --bogus"},
        {{"count", "--timeout", "20", "--timeout=0"},
         "--timeout takes the reply wait in milliseconds, 1 to 60000, not '0'"},
    };
    // The trace prints the argument vector, so a failing case is known by its line.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(error_of(c.args), c.error);
    }
}

// getopt_long keeps its place in globals: a parse that stopped inside "-Vxh"
// or before a value must leave nothing for the next one.
TEST(CommandLineErrors, AParseThatStoppedEarlyLeavesNothingBehind) {
    // Failing and succeeding parses alternate; each success must equal a fresh expectation, so a
    // leftover position inside "-Vxh" or a pending value for -o would show up as a wrong field or
    // a stray error.
    EXPECT_EQ(error_of({"-Vxh"}), "unknown option -x");
    EXPECT_EQ(parsed({"count"}), defaults(Command::Count));
    EXPECT_EQ(error_of({"read", "-o"}), "--output needs a value");
    EXPECT_EQ(parsed({"read", "-o", "r.json"}), read_to("r.json", OutputFormat::Json));
    // In history, a -f after "--" is a word, not an option, so no message is expected.
    EXPECT_EQ(error_of({"history", "import", "--", "-f"}), "");
    EXPECT_EQ(parsed({"-f", "csv", "list"}), with(defaults(Command::List), [](ToolOptions& o) {
                  o.listFormat = ListFormat::Csv;
                  o.formatGiven = true;
              }));
}

// The help cannot fall behind the option table: each command's help names
// every option it takes, the program's help every command and every word
// of a command; and a -f of any command takes its values from the table.
TEST(OptionTable, EveryEntryIsInTheHelpAndParses) {
    // The program's help lists each command indented by two spaces.
    const std::string programHelp = usage_text();
    for (const CommandEntry& c : command_table()) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(programHelp.find(std::string("  ") + c.name), std::string::npos);
        const std::string help = command_usage_text(c.command);
        for (const OptionEntry& o : option_table()) {
            // An option whose commands list is empty goes with every command; otherwise only with
            // the commands listed.
            const bool goes = o.commands.empty() || std::find(o.commands.begin(), o.commands.end(),
                                                              c.command) != o.commands.end();
            if (goes) {
                EXPECT_NE(help.find(std::string("--") + o.longName), std::string::npos)
                    << o.longName;
            }
        }
        for (const WordEntry& w : c.words) {
            EXPECT_NE(help.find(std::string("  ") + w.name), std::string::npos) << w.name;
            // Each word a command lists must be accepted as that command's first argument.
            EXPECT_EQ(error_of({c.name, w.name}), "") << w.name;
        }
        for (const char* f : c.formats) {
            std::vector<std::string> args = {c.name, "-f", f};
            // For read the formats are tried with an output file, since the xlsx format cannot go
            // to standard output.
            if (c.command == Command::Read) {
                args.insert(args.end(), {"-o", "x"}); // xlsx needs a file
            }
            EXPECT_EQ(error_of(args), "") << f;
        }
    }
}

// POSIXLY_CORRECT would make getopt_long stop at the command; options after
// it still count.
TEST(CommandLineErrors, PosixlyCorrectChangesNothing) {
    // The old value is copied before setenv can change it, so it can be put back once the checks
    // are done.
    const char* old = std::getenv("POSIXLY_CORRECT");
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("POSIXLY_CORRECT", "1", 1);
    // Even with the variable set, options after the command are still read, both the flag and the
    // short option with its value.
    EXPECT_EQ(parsed({"read", "--quiet", "-o", "r.json"}),
              with(read_to("r.json", OutputFormat::Json), [](ToolOptions& o) { o.quiet = true; }));
    EXPECT_EQ(error_of({"count", "-x"}), "unknown option -x");
    // The variable is restored or removed, so later tests in the same process parse as before.
    if (kept) {
        ::setenv("POSIXLY_CORRECT", kept->c_str(), 1);
    } else {
        ::unsetenv("POSIXLY_CORRECT");
    }
}

} // namespace
