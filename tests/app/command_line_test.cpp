/*
 * Tests parse_command_line and without_toolkit_options. Each case builds an argument list that
 * starts with the program name, parses it, and checks either the options it yields or the exit
 * code with the text in out and err. The cases cover the defaults, the workbook, id and archive
 * options, demo, version, help, usage errors that name the bad input, and every Exec line of the
 * desktop file. The last test covers toolkit options being dropped before the usage check.
 */
#include <QFile>
#include <gtest/gtest.h>
#include <set>

#include "app/command_line.h"
#include "device/device_ids.h"

namespace {

// The program name goes first, as parse_command_line expects, so each test lists only the
// arguments after it; each is read as UTF-8.
CommandLine parse(std::initializer_list<const char*> args) {
    QStringList list{QStringLiteral("kx2740-reader")};
    for (const char* a : args) {
        list << QString::fromUtf8(a);
    }
    return parse_command_line(list);
}

TEST(CommandLine, NoArgumentsRunTheWindowWithTheDefaults) {
    const CommandLine line = parse({});
    ASSERT_TRUE(line.options);
    EXPECT_EQ(line.options->workbook, WorkbookArg::Automatic);
    EXPECT_FALSE(line.options->id);
    EXPECT_FALSE(line.options->noArchive);
}

TEST(CommandLine, OptionsGiveWorkbookIdAndArchive) {
    struct Case {
        std::initializer_list<const char*> args;
        WorkbookArg workbook;
        std::uint16_t vendor, product;
        bool noArchive;
    };
    // A vendor of 0 marks a case with no --id. Ids are accepted with or without 0x and in either
    // case of hex digits: "16c0:05DF" gives 0x16C0 and 0x05DF. The last case mixes the = form with
    // the separate form.
    const Case cases[] = {
        {{"--workbook", "calc"}, WorkbookArg::Calc, 0, 0, false},
        {{"--workbook=xlsx"}, WorkbookArg::Xlsx, 0, 0, false},
        {{"--id", "16c0:05DF"}, WorkbookArg::Automatic, 0x16C0, 0x05DF, false},
        {{"--id=0x1a86:0xe025", "--no-archive", "--workbook", "xlsx"},
         WorkbookArg::Xlsx,
         0x1A86,
         0xE025,
         true},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.args);
        ASSERT_TRUE(line.options) << line.err.toStdString();
        EXPECT_EQ(line.options->workbook, c.workbook);
        // This split relies on "0000:0000" never parsing, which the usage-error test checks.
        if (c.vendor != 0) {
            ASSERT_TRUE(line.options->id);
            EXPECT_EQ(line.options->id->vendor, c.vendor);
            EXPECT_EQ(line.options->id->product, c.product);
        } else {
            EXPECT_FALSE(line.options->id);
        }
        EXPECT_EQ(line.options->noArchive, c.noArchive);
        EXPECT_TRUE(line.err.isEmpty());
    }
}

TEST(CommandLine, DemoChoosesTheSimulatedMeter) {
    EXPECT_FALSE(parse({}).options->demo);
    const CommandLine line = parse({"--demo", "--workbook", "xlsx"});
    ASSERT_TRUE(line.options);
    EXPECT_TRUE(line.options->demo);
}

TEST(CommandLine, VersionShowsTheCaptionTextAndTheBuildIds) {
    for (const char* option : {"--version", "-v", "-V"}) {
        const CommandLine line = parse({option});
        EXPECT_FALSE(line.options);
        EXPECT_EQ(line.exitCode, 0);
        // The expected line is built with format_usb_id from kDeviceVendorId and kDeviceProductId,
        // so the test follows whatever ids those constants hold.
        const QString ids =
            QString::fromStdString(format_usb_id({kDeviceVendorId, kDeviceProductId}));
        EXPECT_EQ(line.out, "KX-2740MemoryReaderD002\nkx2740-reader version 2\nMeter USB ID (build "
                            "setting): " +
                                ids + "\n");
    }
}

TEST(CommandLine, HelpListsEveryOption) {
    const CommandLine line = parse({"--help"});
    EXPECT_FALSE(line.options);
    EXPECT_EQ(line.exitCode, 0);
    // Only substrings are checked, so the wording around each option may change.
    for (const char* option :
         {"--workbook <calc|xlsx>", "--id <VVVV:PPPP>", "--no-archive", "--version", "--help"}) {
        EXPECT_TRUE(line.out.contains(QLatin1String(option))) << option;
    }
}

TEST(CommandLine, BadInputEndsWithAUsageErrorNamingIt) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* named;
    };
    // Each case names text the error must contain. That is the bad value itself, the option name
    // when its value is missing, or a phrase for "0000:0000" and for a repeated option. "1209:0"
    // is reported as "1209:0000", padded to four digits.
    const Case cases[] = {
        {{"--workbook", "excel"}, "excel"},   {{"--workbook"}, "workbook"},
        {{"--id", "1209"}, "1209"},           {{"--id", "12345:0001"}, "12345:0001"},
        {{"--id", "g209:0001"}, "g209:0001"}, {{"--frobnicate"}, "frobnicate"},
        {{"records.xlsx"}, "records.xlsx"},   {{"--id", "0000:0000"}, "cannot name a meter"},
        {{"--id", "1209:0"}, "1209:0000"},
        {{"--workbook", "xlsx", "--workbook", "calc"}, "--workbook is given more than once"},
        {{"--workbook=xlsx", "--workbook=xlsx"}, "--workbook is given more than once"},
        {{"--id", "1209:0001", "--id=1a86:e025"}, "--id is given more than once"},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.args);
        EXPECT_FALSE(line.options) << c.named;
        EXPECT_EQ(line.exitCode, EXIT_USAGE) << c.named;
        // A usage error writes nothing to out; all of its text is in err.
        EXPECT_TRUE(line.out.isEmpty());
        EXPECT_TRUE(line.err.contains(QLatin1String(c.named))) << line.err.toStdString();
    }
}

TEST(CommandLine, EveryExecLineOfTheDesktopFileIsAccepted) {
    // The desktop file's path comes from the KX2740_DESKTOP_FILE macro.
    QFile file(QStringLiteral(KX2740_DESKTOP_FILE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    std::set<WorkbookArg> workbooks;
    std::set<bool> paces;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("Exec="))) {
            continue;
        }
        // mid(5) drops "Exec=". Splitting on spaces assumes no quoted arguments. The first word
        // must be the program name, since the parser takes the first element as that.
        const QStringList args = line.mid(5).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ASSERT_FALSE(args.isEmpty());
        EXPECT_EQ(args.first(), "kx2740-reader");
        const CommandLine parsed = parse_command_line(args);
        ASSERT_TRUE(parsed.options) << line.toStdString();
        workbooks.insert(parsed.options->workbook);
        paces.insert(parsed.options->fast);
    }
    // The menu entry and its actions: each workbook, and the meter's pace.
    EXPECT_EQ(workbooks, (std::set<WorkbookArg>{WorkbookArg::Automatic, WorkbookArg::Calc,
                                                WorkbookArg::Xlsx}));
    EXPECT_EQ(paces, (std::set<bool>{false, true}));
}

} // namespace

namespace {

// The toolkit's own options are its business: a usage error is looked for
// in what is left, before the toolkit needs a display.
TEST(CommandLine, ToolkitOptionsAreLeftOutBeforeTheUsageCheck) {
    // Each pair is a given list and what must remain. "-platform xcb", "-style Fusion" and
    // "-display :1" drop both words, while "--platform=offscreen" and "-reverse" drop one. Nothing
    // after "--" is removed, and "--bogus" stays for the usage check.
    const std::pair<QStringList, QStringList> cases[] = {
        {{"r", "-platform", "xcb", "--fast"}, {"r", "--fast"}},
        {{"r", "--platform=offscreen", "-reverse", "--demo"}, {"r", "--demo"}},
        {{"r", "-style", "Fusion", "--bogus", "-display", ":1"}, {"r", "--bogus"}},
        {{"r", "--workbook", "xlsx", "--", "-style"}, {"r", "--workbook", "xlsx", "--", "-style"}},
    };
    for (const auto& [given, kept] : cases) {
        EXPECT_EQ(without_toolkit_options(given), kept) << given.join(' ').toStdString();
    }
    // A list of only toolkit options parses to options, while a leftover unknown option still
    // gives EXIT_USAGE.
    EXPECT_TRUE(parse_command_line(without_toolkit_options({"r", "-platform", "xcb"})).options);
    EXPECT_EQ(
        parse_command_line(without_toolkit_options({"r", "-platform", "xcb", "--bogus"})).exitCode,
        EXIT_USAGE);
}

} // namespace
