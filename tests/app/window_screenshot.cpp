// window_screenshot <folder>: connects the window to the demo meter, reads
// its records into the built-in workbook and a history, and saves the
// window as <folder>/window.png, the History window over that history as
// <folder>/history.png and its Settings… as <folder>/settings.png; prints the path of the workbook
// written. Used by scripts/screenshots.sh for the README's pictures.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <clocale>
#include <cstdio>

#include "app/Unit1.h"
#include "app/history_window.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "sequencer/read_history.h"
#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"
#include "spreadsheet/choice/spreadsheet_provider.h"

namespace {

bool wait_until(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// The demo memory's thermometer that drifts out of tolerance.
constexpr const char* DRIFTING_SERIAL = "0027400A3A0F5B13";

} // namespace

// The History window over the history that read kept, the drifting
// thermometer selected.
static bool save_history_picture(const QDir& folder, const std::string& file) {
    // At the size it opens at (bounded by the screen).
    HistoryWindow w(file, [] { return false; });
    w.show();
    wait_until([&w] { return !w.loading(); }, 10000);
    for (int row = 0; row < w.thermometerView->rowCount(); ++row) {
        const QModelIndex serial = w.thermometerView->index(row, 0);
        if (serial.data().toString() == QLatin1String(DRIFTING_SERIAL)) {
            w.Thermometers->setCurrentIndex(serial);
        }
    }
    w.Tabs->setCurrentIndex(0); // the checks and the chart
    wait_until([&w] { return !w.loading(); }, 10000);
    wait_until([] { return false; }, 300);
    if (!w.grab().save(folder.filePath(QStringLiteral("history.png")))) {
        return false;
    }
    // Settings…, a change typed in with its reason.
    SettingsDialog* settings = w.open_settings();
    settings->set_value("tolerance", QStringLiteral("0.25"));
    settings->Reason->setText(QStringLiteral("procedure SOP-12 rev. 3"));
    wait_until([] { return false; }, 300);
    return settings->grab().save(folder.filePath(QStringLiteral("settings.png")));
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
        note_workbook_place(path);
        return true;
    };
    register_builtin_workbook(output);

    // The demo meter's memory, read at the meter's pace into the workbook
    // and the history.
    const std::string history =
        folder.filePath(QStringLiteral("history/history.sqlite3")).toStdString();
    install_read_history(history);
    sim::Meter meter;
    meter.vendorId = kDeviceVendorId;
    meter.productId = kDeviceProductId;
    meter.records = sim::demo_records();
    meter.faults.replyDelayMs = 2;
    sim::plug(meter);
    set_fast_read(true);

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
    install_read_history({}); // every record committed
    if (!save_history_picture(folder, history)) {
        std::fputs("cannot save history.png\n", stderr);
        return 1;
    }
    std::printf("%s\n", workbook.c_str());
    // The export's worker thread ends before the program does.
    reset_export();
    release_device();
    return 0;
}
