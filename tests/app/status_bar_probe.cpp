// status_bar_probe <folder> [records]: the window against the demo meter,
// with the real message boxes, reading at the meter's pace into built-in
// workbooks that get a long name in <folder>. Prints "ready" once the window
// is shown and runs until it is closed; screen_reader_test.py drives it as a
// screen reader's user would. With `records`, the meter holds that many (the
// demo records over and over), for bench/atspi_bench.py.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/Unit1.h"
#include "app/message_box.h"
#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

// What the read's workbook is renamed to: longer than the status bar.
inline constexpr const char* LONG_NAME_PREFIX =
    "KX-2740 records of the night ward's infrared thermometers, checked before the audit ";

int main(int argc, char** argv) {
    QApplication::setApplicationName(APPLICATION_TITLE);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc != 2 && argc != 3) {
        std::fputs("usage: status_bar_probe <folder> [records]\n", stderr);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    WorkbookOutput output;
    output.folder = folder.filePath(QStringLiteral("workbooks")).toStdString();
    output.handOver = [](const std::string& path) {
        const std::filesystem::path made(path);
        const std::filesystem::path renamed =
            made.parent_path() / (LONG_NAME_PREFIX + made.filename().string());
        std::filesystem::rename(made, renamed);
        note_workbook_place(renamed.string());
        return true;
    };
    register_builtin_workbook(output);

    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    meter.records = sim::demo_records();
    if (argc == 3) {
        const std::vector<sim::Record> demo = meter.records;
        meter.records.clear();
        for (long i = 0, n = std::atol(argv[2]); i < n; ++i) {
            meter.records.push_back(demo[static_cast<std::size_t>(i) % demo.size()]);
        }
    }
    meter.faults.replyDelayMs = 2;
    sim::plug(meter);
    set_fast_read(true);

    int status = 0;
    {
        TForm1 form;
        form.show();
        std::puts("ready");
        std::fflush(stdout);
        status = app.exec();
    }
    reset_export();
    release_device();
    return status;
}
