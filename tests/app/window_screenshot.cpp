// window_screenshot <folder>: connects the window to a simulated meter,
// reads its records into the built-in workbook, and saves the window as
// <folder>/window.png; prints the path of the workbook written. Used by
// scripts/screenshots.sh for the README's pictures.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <clocale>
#include <cstdio>

#include "Unit1.h"
#include "device_ids.h"
#include "excel_export.h"
#include "hid_channel.h"
#include "message_box.h"
#include "sequencer.h"
#include "sim_meter.h"
#include "spreadsheet_provider.h"

namespace {

bool wait_until(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

} // namespace

int main(int argc, char** argv) {
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc != 2) {
        std::fputs("usage: window_screenshot <folder>\n", stderr);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));

    std::string workbook;
    WorkbookOutput output;
    output.folder = folder.filePath(QStringLiteral("workbooks")).toStdString();
    output.openFile = [&workbook](const std::string& path) {
        workbook = path;
        return true;
    };
    register_builtin_workbook(output);

    // A dozen ordinary records of the demo meter.
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    const std::vector<sim::Record> demo = sim::demo_records();
    for (std::size_t i = 0; i < demo.size() && meter.records.size() < 12; ++i) {
        if (demo[i].targetTemp > 3500 && demo[i].targetTemp < 3800) {
            meter.records.push_back(demo[i]);
        }
    }
    sim::plug(meter);

    QStringList messages;
    set_message_sink([&messages](MessageKind, const QString& text) { messages << text; });
    TForm1 form;
    form.show();
    form.Connect_btn->click();
    if (!wait_until([&] { return messages.contains(QStringLiteral("Connect OK!!!")); }, 5000)) {
        std::fputs("the simulated meter did not connect\n", stderr);
        return 1;
    }
    form.Read_btn->click();
    if (!wait_until([&] { return !workbook.empty() && form.Read_btn->isEnabled(); }, 20000)) {
        std::fputs("the read did not finish\n", stderr);
        return 1;
    }
    QApplication::processEvents();
    if (!form.grab().save(folder.filePath(QStringLiteral("window.png")))) {
        std::fputs("cannot save window.png\n", stderr);
        return 1;
    }
    std::printf("%s\n", workbook.c_str());
    // The export's worker thread ends before the program does.
    reset_export();
    release_device();
    return 0;
}
