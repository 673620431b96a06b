// The window program's command line: --help, --version, --workbook,
// --id and --no-archive, parsed into plain options before the window is
// created.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "device/usb_id.h"

// One id for the desktop file, the metainfo, the icon and the window's
// desktop file name, so that docks and Wayland compositors match them.
inline const QString APPLICATION_ID = QStringLiteral("org.kx2740.MemoryReader");

// Where a read goes: the live spreadsheet when its module and office are
// present (Automatic), or the one asked for.
enum class WorkbookArg { Automatic, Calc, Xlsx };

struct ReaderOptions {
    WorkbookArg workbook = WorkbookArg::Automatic;
    std::optional<UsbId> id; // empty: the build's IDs
    bool noArchive = false;
    bool demo = false; // --demo: the simulated meter in place of a real one
    QString trace;     // --trace FILE: every report sent and received, empty for none
    bool fast = false; // --fast: reads at the meter's pace
};

// Either options to run the window with, or an exit code with the text for
// stdout (help, version) or stderr (a usage error).
struct CommandLine {
    std::optional<ReaderOptions> options;
    int exitCode = 0;
    QString out;
    QString err;
};

// Exit status of a usage error (unknown option, bad value): the same as
// kx2740's.
inline constexpr int EXIT_USAGE = 1;

// arguments[0] is the program name, as in QCoreApplication::arguments().
CommandLine parse_command_line(const QStringList& arguments);

// Whether `arguments` ask for --help or --version (whatever else they hold),
// so that the program only prints a text: then nothing is loaded. Works on
// the raw command line, before the application object exists.
bool asks_for_text_only(const QStringList& arguments);
// The command line without the window toolkit's own options (-platform
// NAME, -style NAME and the others QApplication takes out of it), so that
// a usage error is found before the toolkit looks for a display.
QStringList without_toolkit_options(const QStringList& arguments);

// The help (when asked for) or else the version, whatever the other
// arguments: what a command line that asks_for_text_only() prints. Needs no
// display, only a QCoreApplication.
CommandLine text_only_command_line(const QStringList& arguments);
