/*
 * Turns the program's arguments into either ReaderOptions or a text to print with an exit code.
 * parse_command_line does the full check. asks_for_text_only and text_only_command_line answer
 * --help and --version before anything else is loaded. without_toolkit_options takes out
 * QApplication's own options so they do not count as unknown here. The help and version options
 * are function-local statics, so every parser here tests the same option objects.
 */
#include "app/command_line.h"

#include <QCommandLineParser>

#include "app/Unit1.h"
#include "device/device_ids.h"

namespace {

// The build's vendor and product IDs in the form format_usb_id gives; used in --id's help, in its
// error and in --version.
QString build_ids() {
    return QString::fromStdString(format_usb_id({kDeviceVendorId, kDeviceProductId}));
}

// Leaves options empty, so a caller tells an error from a run by options alone; err carries the
// text plus the hint to try --help.
CommandLine usage_error(const QString& text) {
    CommandLine result;
    result.exitCode = EXIT_USAGE;
    result.err = text + QStringLiteral("\nTry '--help' for the options.\n");
    return result;
}

const QCommandLineOption& help_option() {
    // Built once, on the first call, and shared by all three parsers below.
    static const QCommandLineOption option(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                           QStringLiteral("Show this help and exit."));
    return option;
}

const QCommandLineOption& version_option() {
    static const QCommandLineOption option(
        QStringList{QStringLiteral("V"), QStringLiteral("v"), QStringLiteral("version")},
        QStringLiteral("Show the version and the meter's USB IDs this build looks for, and exit."));
    return option;
}

} // namespace

// Only help and version are registered, so any other option makes parse() report an error; that
// result is not checked, and isSet() still answers for the two known ones.
bool asks_for_text_only(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.addOptions({help_option(), version_option()});
    // Unknown options (the others, and the toolkit's own) are no matter here.
    parser.parse(arguments);
    return parser.isSet(help_option()) || parser.isSet(version_option());
}

QStringList without_toolkit_options(const QStringList& arguments) {
    // QGuiApplication's and QApplication's options, with one dash or two,
    // and whether each takes a value in the next argument (any may have one
    // after "=").
    static const std::pair<const char*, bool> toolkit[] = {
        {"platform", true},        {"platformpluginpath", true},
        {"platformtheme", true},   {"plugin", true},
        {"qwindowgeometry", true}, {"qwindowicon", true},
        {"qwindowtitle", true},    {"session", true},
        {"display", true},         {"geometry", true},
        {"style", true},           {"stylesheet", true},
        {"qmljsdebugger", false},  {"reverse", false},
        {"widgetcount", false},    {"nograb", false},
        {"dograb", false},         {"sync", false},
    };
    QStringList kept;
    // Example: {"prog", "-platform", "offscreen", "--fast"} keeps {"prog", "--fast"};
    // "-style=Fusion" alone is dropped, with no next argument taken.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // The program name and every positional argument stay as they are, whatever they look
        // like.
        if (i == 0 || !arg.startsWith(QLatin1Char('-'))) {
            kept << arg;
            continue;
        }
        // After "--" nothing is an option, so the rest, "--" included, is kept untouched.
        if (arg == QLatin1String("--")) {
            kept << arguments.mid(i);
            break;
        }
        // One dash or two are the same here; a lone "-" gives an empty name, matches nothing and
        // is kept.
        const QString bare = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = bare.section(QLatin1Char('='), 0, 0);
        bool matched = false;
        for (const auto& [option, takesValue] : toolkit) {
            if (name == QLatin1String(option)) {
                matched = true;
                // A value-taking option with no "=" also swallows the next argument; at the end of
                // the list this only moves i past the end.
                if (takesValue && !bare.contains(QLatin1Char('='))) {
                    ++i;
                }
                break;
            }
        }
        // Options that are not the toolkit's are kept for parse_command_line to judge, unknown
        // ones included.
        if (!matched) {
            kept << arg;
        }
    }
    return kept;
}

CommandLine text_only_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.addOptions({help_option(), version_option()});
    parser.parse(arguments);
    // When both are asked for, the help wins; the rebuilt two-argument line then takes
    // parse_command_line's help path, so its output matches a normal --help.
    const QString program = arguments.isEmpty() ? QStringLiteral("kx2740-reader") : arguments[0];
    // The toolkit's own options (-platform NAME and the like) are no
    // matter for a text: only which one was asked for is.
    return parse_command_line({program, parser.isSet(help_option()) ? QStringLiteral("--help")
                                                                    : QStringLiteral("--version")});
}

CommandLine parse_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reads the records of a KX-2740 temperature-check meter into a spreadsheet, and keeps\n"
        "each record once in a history of every thermometer (menu History\u2026).\n"
        "Files: workbooks in ~/.cache/KX-2740 Memory Reader/workbooks/; the read archive\n"
        "(reads/) and the history (history.sqlite3) in ~/.local/share/KX-2740 Memory Reader/\n"
        "(its demo/ folder with --demo). A bad option or value ends with status 1.\n"
        "See man kx2740-reader."));
    const QCommandLineOption& help = help_option();
    const QCommandLineOption& version = version_option();
    const QCommandLineOption workbook(
        QStringLiteral("workbook"),
        QStringLiteral("Where reads go: 'calc' (LibreOffice Calc) or 'xlsx' (an .xlsx file opened "
                       "in the desktop's spreadsheet application). Default: calc when its module "
                       "and LibreOffice are installed, else xlsx."),
        QStringLiteral("calc|xlsx"));
    const QCommandLineOption id(
        QStringLiteral("id"),
        QStringLiteral("Look for the meter with this USB vendor and product ID (hexadecimal, as "
                       "lsusb shows them) instead of the build's %1.")
            .arg(build_ids()),
        QStringLiteral("VVVV:PPPP"));
    const QCommandLineOption noArchive(
        QStringLiteral("no-archive"),
        QStringLiteral("Keep no copy of the records read in the read archive."));
    const QCommandLineOption trace(
        QStringLiteral("trace"),
        QStringLiteral("Write every report sent to and received from the meter, with its time, "
                       "into a new file (mode 0600), for a problem report."),
        QStringLiteral("FILE"));
    const QCommandLineOption fast(
        QStringLiteral("fast"),
        QStringLiteral("Read at the meter's speed: each record is asked for as soon as the one "
                       "before it is in (a reply is waited for 1 s), instead of every 0.5 s."));
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Read a simulated meter with 40 demo records instead of a real one; its "
                       "read archive and history are kept apart, in the data folder's demo/."));
    parser.addOptions({help, version, workbook, id, noArchive, trace, fast, demo});

    // parse() fails on an unknown option or a missing value; its errorText becomes the usage
    // error, with status 1.
    if (!parser.parse(arguments)) {
        return usage_error(parser.errorText());
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage_error(
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    }
    // Help is answered before version and before any value is checked, so "--help --id zz" prints
    // the help and exits 0.
    if (parser.isSet(help)) {
        CommandLine result;
        result.out = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        CommandLine result;
        result.out = version_text() + QStringLiteral("\nkx2740-reader version %1").arg(ProgramVersion) +
                     QStringLiteral("\nMeter USB ID (build setting): ") + build_ids() +
                     QLatin1Char('\n');
        return result;
    }

    // An option that takes a value means one thing: given twice, it is not
    // clear which the user meant.
    for (const QCommandLineOption* once : {&workbook, &id, &trace}) {
        // Example: "--workbook calc --workbook xlsx" ends with "--workbook is given more than
        // once."; the flags without a value are not checked, as repeating them means the same.
        if (parser.values(*once).size() > 1) {
            return usage_error(QStringLiteral("--%1 is given more than once.")
                                   .arg(once->names().constFirst()));
        }
    }

    ReaderOptions options;
    // Without --workbook the choice stays Automatic, to be settled where the spreadsheet's
    // presence is known.
    if (parser.isSet(workbook)) {
        const QString value = parser.value(workbook);
        if (value == QLatin1String("calc")) {
            options.workbook = WorkbookArg::Calc;
        } else if (value == QLatin1String("xlsx")) {
            options.workbook = WorkbookArg::Xlsx;
        } else {
            return usage_error(
                QStringLiteral("Unknown workbook '%1': expected 'calc' or 'xlsx'.").arg(value));
        }
    }
    if (parser.isSet(id)) {
        const QString value = parser.value(id);
        // Two checks: parse_usb_id rejects a malformed text (empty optional), then usb_id_problem
        // rejects a well-formed ID it finds unusable, its text following "--id ".
        options.id = parse_usb_id(value.toStdString());
        if (!options.id) {
            return usage_error(
                QStringLiteral("Invalid USB ID '%1': expected VVVV:PPPP in hexadecimal, e.g. %2.")
                    .arg(value, build_ids()));
        }
        if (const std::string problem = usb_id_problem(*options.id); !problem.empty()) {
            return usage_error(QStringLiteral("--id %1.").arg(QString::fromStdString(problem)));
        }
    }
    options.noArchive = parser.isSet(noArchive);
    options.fast = parser.isSet(fast);
    options.demo = parser.isSet(demo);
    // "--trace=" is accepted by the parser with an empty value, so an empty name is refused here.
    if (parser.isSet(trace)) {
        options.trace = parser.value(trace);
        if (options.trace.isEmpty()) {
            return usage_error(QStringLiteral("--trace takes a file name."));
        }
    }
    // exitCode stays 0 and out and err stay empty: the caller runs the window with these options.
    CommandLine result;
    result.options = options;
    return result;
}
