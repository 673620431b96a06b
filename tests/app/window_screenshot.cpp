// window_screenshot <folder>: connects the window to a simulated meter,
// reads its records into the built-in workbook, and saves the window as
// <folder>/window.png; prints the path of the workbook written. Used by
// scripts/screenshots.sh for the README's pictures.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <clocale>
#include <cstdio>

#include "Unit1.h"
#include "device_ids.h"
#include "excel_export.h"
#include "hid_channel.h"
#include "history_db.h"
#include "history_window.h"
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

// The History window over a year of monthly checks of four thermometers,
// one of them drifting out of tolerance.
static bool save_history_picture(const QDir& folder) {
    const std::string file =
        folder.filePath(QStringLiteral("history/history.sqlite3")).toStdString();
    HistoryDb db;
    std::string error;
    std::string note;
    if (!open_history_for_writing(db, file, error, note) || !db.begin_batch(error)) {
        return false;
    }
    HistoryRead read;
    read.started = "2026-12-01T09:30:00";
    read.programVersion = ProgramVersion;
    read.source = "window";
    const std::int64_t id = db.add_read(read, error);
    const int wobble[] = {8, -12, 15, -6, 11, -17, 9, 3, -14, 13, -7, 5};
    std::uint32_t index = 0;
    for (int month = 1; month <= 12; ++month) {
        for (int t = 0; t < 4; ++t) {
            NewRecord r;
            r.index = index++;
            r.fields.date = pack_date(2026, month, 3 + t);
            r.fields.hour = static_cast<std::uint8_t>(9 + t);
            r.fields.minute = static_cast<std::uint8_t>(4 * month);
            const int drift = t == 2 ? month * 3 : 0;
            r.fields.difference = static_cast<std::int16_t>(wobble[(month + t) % 12] + drift);
            r.fields.blackBodyTemp = 3700;
            r.fields.targetTemp = static_cast<std::uint16_t>(3700 + r.fields.difference);
            r.fields.serial = {0x00, 0x0A, 0xFF, 0x10,
                               0x20, 0x30, 0x40, static_cast<std::uint8_t>(0x5B + t)};
            r.fields.irtVersion = 0x0102;
            if (!db.add_record(id, r, error)) {
                return false;
            }
        }
    }
    if (!db.commit(error)) {
        return false;
    }
    db.close();
    HistoryWindow w(file, [] { return false; });
    w.resize(1000, 640);
    w.show();
    w.Thermometers->setCurrentIndex(w.thermometerView->index(2, 0));
    wait_until([] { return false; }, 300);
    return w.grab().save(folder.filePath(QStringLiteral("history.png")));
}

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
    output.handOver = [&workbook](const std::string& path) {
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
    if (!save_history_picture(folder)) {
        std::fputs("cannot save history.png\n", stderr);
        return 1;
    }
    std::printf("%s\n", workbook.c_str());
    // The export's worker thread ends before the program does.
    reset_export();
    release_device();
    return 0;
}
