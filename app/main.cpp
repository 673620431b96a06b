// Start-up: the application object, the spreadsheet provider, the main
// window and the message loop.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <clocale>
#include <cstdio>
#include <exception>

#include "Unit1.h"
#include "command_line.h"
#include "excel_export.h"
#include "hid_channel.h"
#include "message_box.h"
#include "sequencer.h"
#include "spreadsheet_provider.h"

#ifdef KX2740_DEMO
#include "sim_meter.h"
#endif

namespace {

void install_spreadsheet(WorkbookArg choice) {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    WorkbookOutput output;
    output.folder = QDir(cache).filePath(QStringLiteral("workbooks")).toStdString();
    output.openFile = [](const std::string& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    if (choice == WorkbookArg::Xlsx) {
        register_builtin_workbook(output);
        return;
    }
    const std::string chosen = register_spreadsheet_provider(output, cache.toStdString());
    if (choice == WorkbookArg::Calc && chosen != "calc") {
        std::fputs("LibreOffice Calc is not available: reads go to .xlsx files.\n", stderr);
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
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication app(argc, argv);
    // Numbers in the workbook are written with "." whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setDesktopFileName(APPLICATION_ID);
    const CommandLine line = parse_command_line(QApplication::arguments());
    if (!line.options) {
        std::fputs(line.out.toLocal8Bit().constData(), stdout);
        std::fputs(line.err.toLocal8Bit().constData(), stderr);
        return line.exitCode;
    }
    if (line.options->id) {
        set_device_ids(*line.options->id);
    }
    try {
        install_spreadsheet(line.options->workbook);
#ifdef KX2740_DEMO
        plug_demo_meter();
#endif
        TForm1 form;
        form.show();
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
    release_excel_refs();
    release_device();
    return 0;
}
