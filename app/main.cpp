// Start-up: the application object, the spreadsheet provider, the main
// window and the message loop.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/Unit1.h"
#include "app/command_line.h"
#include "app/file_opener.h"
#include "app/message_box.h"
#include "app/window_trace.h"
#include "device/device_ids.h"
#include "device/device_trace.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "history/history_db.h"
#include "history/history_recorder.h"
#include "history/history_settings.h"
#include "history/history_register.h"
#include "output/archive_sink.h"
#include "sequencer/read_history.h"
#include "sequencer/sequencer.h"
#include "spreadsheet/builtin/builtin_files.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

#ifdef KX2740_DEMO
#include "sim/sim_meter.h"
#else
#include "sim/sim_backend.h"
#endif

namespace {

// The help, the version or a usage error, and the exit status to end with.
int print_command_line_text(const CommandLine& line) {
    std::fputs(line.out.toLocal8Bit().constData(), stdout);
    std::fputs(line.err.toLocal8Bit().constData(), stderr);
    return line.exitCode;
}

// `notice` says where the built-in workbook's files go when it is not the
// cache's folder.
void install_spreadsheet(WorkbookArg choice, std::string& notice) {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    WorkbookOutput output;
    output.folder =
        workbook_folder(QDir(cache).filePath(QStringLiteral("workbooks")).toStdString(), notice);
    // Called on the export's worker thread when a read has finished the
    // file: the desktop's opener runs there, and its exit status tells
    // whether the file was opened.
    output.handOver = [](const std::string& path) {
        note_workbook_place(path);
        std::string why;
        if (!open_placed_file(DESKTOP_OPENER, path, why)) {
            if (!why.empty()) {
                std::fprintf(stderr, "kx2740-reader: %s\n", why.c_str());
            }
            return false;
        }
        return true;
    };
    WorkbookChoice mapped = WorkbookChoice::Automatic;
    if (choice == WorkbookArg::Xlsx) {
        mapped = WorkbookChoice::Builtin;
    } else if (choice == WorkbookArg::Calc) {
        const CalcAvailability calc = calc_availability();
        if (calc.usable()) {
            mapped = WorkbookChoice::Calc;
        } else {
            std::fprintf(stderr,
                         "LibreOffice Calc is not available (%s): reads go to .xlsx files.\n",
                         calc.problem.c_str());
            mapped = WorkbookChoice::Builtin;
        }
    }
    if (register_spreadsheet_provider(output, cache.toStdString(), mapped) == "calc") {
        note_workbook_place("Calc");
    }
}

// Every read is kept in the user's data folder, e.g.
// ~/.local/share/KX-2740 Memory Reader/reads (its demo/ folder with --demo);
// disable_read_archive() turns it off.
void install_read_archive() {
    const std::string data = default_data_folder();
    if (!data.empty()) {
        set_read_archive_folder(data + "/reads");
    }
}

// Every window read's records also go into the history,
// ~/.local/share/KX-2740 Memory Reader/history.sqlite3.
void install_history() {
    const std::string data = default_data_folder();
    if (!data.empty()) {
        install_read_history(data + "/" + HISTORY_FILE_NAME);
    }
}

#ifdef KX2740_DEMO
void plug_demo_meter() {
    sim::Meter meter;
    meter.vendorId = device_ids().vendor;
    meter.productId = device_ids().product;
    meter.records = sim::demo_records();
    meter.faults.replyDelayMs = 20;
    sim::plug(meter);
}
#endif

} // namespace

int main(int argc, char* argv[]) {
    // A spreadsheet application or opener that goes away while the reader
    // writes to it ends that call, not the reader.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail with a message, not end the reader.
    std::signal(SIGXFSZ, SIG_IGN);
    // The Calc module, when installed, is opened now: it sets what the
    // office's runtime reads from the environment before any thread starts.
    // Not for --help or --version, which only print a text.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i) {
        rawArguments.append(QString::fromLocal8Bit(argv[i]));
    }
    if (asks_for_text_only(rawArguments)) {
        // Only a text to print: no display, no module, no window toolkit.
        QCoreApplication::setApplicationName(APPLICATION_TITLE);
        QCoreApplication textOnly(argc, argv);
        return print_command_line_text(text_only_command_line(QCoreApplication::arguments()));
    }
    {
        // A usage error ends here, with or without a display.
        QCoreApplication::setApplicationName(APPLICATION_TITLE);
        const CommandLine early = parse_command_line(without_toolkit_options(rawArguments));
        if (!early.options) {
            return print_command_line_text(early);
        }
        // As for kx2740: a day standing in for today that is no day is refused.
        if (const std::string problem = today_override_problem(); !problem.empty()) {
            std::fprintf(stderr, "kx2740-reader: %s\n", problem.c_str());
            return 1;
        }
    }
    prepare_spreadsheet_modules();
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication app(argc, argv);
    // Numbers in the workbook are written with "." whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setDesktopFileName(APPLICATION_ID);
    const CommandLine line = parse_command_line(QApplication::arguments());
    if (!line.options) {
        return print_command_line_text(line);
    }
    set_fast_read(line.options->fast);
#ifdef KX2740_DEMO
    const bool demo = true;
#else
    const bool demo = line.options->demo;
#endif
    use_demo_data_folder(demo);
    // The meter's IDs: --id, else the history's meter.id (kx2740 config
    // meter.id), else the build's; the demo meter has the build's.
    if (line.options->id) {
        set_device_ids(*line.options->id);
    } else if (const std::string data = default_data_folder(); !demo && !data.empty()) {
        if (const std::optional<UsbId> kept = kept_meter_id(data + "/" + HISTORY_FILE_NAME)) {
            set_device_ids(*kept);
        }
    }
    if (!line.options->trace.isEmpty()) {
        std::string error;
        if (!start_window_trace(line.options->trace.toStdString(),
                                "kx2740-reader " + std::to_string(ProgramVersion), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    try {
        std::string workbookNotice;
        install_spreadsheet(line.options->workbook, workbookNotice);
        if (!line.options->noArchive) {
            install_read_archive();
        }
        install_history();
        if (demo) {
            // The demo history has no server: its records are never sent.
            set_history_after_read(nullptr);
        }
#ifdef KX2740_DEMO
        plug_demo_meter();
#else
        if (demo) {
            sim::plug_demo_meter(device_ids().vendor, device_ids().product, 20);
        }
#endif
        TForm1 form;
        if (demo) {
            form.show_simulated_meter();
        }
        form.show();
        if (!workbookNotice.empty()) {
            std::fprintf(stderr, "kx2740-reader: %s\n", workbookNotice.c_str());
            QTimer::singleShot(0, &form, [workbookNotice] {
                show_message_box(MessageKind::Message, QString::fromStdString(workbookNotice));
            });
        }
        if (QScreen* screen = form.screen()) {
            form.move(screen->availableGeometry().center() - form.frameGeometry().center() +
                      form.pos());
        }
        app.exec();
    } catch (const std::exception& e) {
        show_message_box(MessageKind::Error, QString::fromUtf8(e.what()));
    } catch (...) {
        show_message_box(MessageKind::Error, QString());
    }
    reset_export();
    install_read_history({});
    release_device();
    stop_trace();
    return 0;
}
