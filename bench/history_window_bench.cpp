// The History window opening over a history of 100 000 records (200
// thermometers, or as many as the first argument says): the longest
// handler of the window thread from its creation until its first rows are
// shown (the goal: at most 50 ms), and the time until then (at most 500 ms).
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/history_window.h"
#include "bench/load_average.h"
#include "history/history_db.h"

namespace {

// Times every event the window thread handles (the outermost only).
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    // Only the outermost notify is timed. An event delivered while another is being handled only
    // raises depth and passes through, so its time counts once, inside the outer event. longestNs
    // keeps the largest time in nanoseconds until main resets it.
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --depth;
            return done;
        }
        QElapsedTimer clock;
        clock.start();
        const bool done = QApplication::notify(receiver, event);
        longestNs = std::max(longestNs, clock.nsecsElapsed());
        --depth;
        return done;
    }
    qint64 longestNs = 0;

  private:
    int depth = 0;
};

} // namespace

int main(int argc, char** argv) {
    // The application has to exist before the window is made further down.
    TimedApplication app(argc, argv);
    const long records = argc > 1 ? std::atol(argv[1]) : 100000;
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-history-window-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    const std::string file = root + "/data/history.sqlite3";
    {
        HistoryDb db;
        std::string error;
        std::string note;
        // All the records go in one batch, which is committed once the loop ends.
        if (!open_history_for_writing(db, file, error, note) || !db.begin_batch(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        HistoryRead read;
        read.started = history_time_now();
        read.source = "bench";
        const std::int64_t id = db.add_read(read, error);
        for (long i = 0; i < records; ++i) {
            NewRecord r;
            // Indexes wrap at 65535, and serial byte 7 cycles through 200 thermometers: i = 201 is
            // thermometer 1. The year moves every 50000 records, so 100000 records span two years.
            r.index = static_cast<std::uint32_t>(i % 65535);
            r.fields.date =
                pack_date(2022 + static_cast<int>(i / 50000), 1 + static_cast<int>(i / 4000 % 12),
                          1 + static_cast<int>(i % 28));
            r.fields.hour = static_cast<std::uint8_t>(i / 28 % 24);
            r.fields.minute = static_cast<std::uint8_t>(i / 672 % 60);
            r.fields.targetTemp = static_cast<std::uint16_t>(3600 + i % 150);
            r.fields.blackBodyTemp = 3650;
            r.fields.difference = static_cast<std::int16_t>(i % 90 - 45);
            r.fields.serial[7] = static_cast<std::uint8_t>(i % 200);
            r.fields.serial[6] = static_cast<std::uint8_t>(i % 200 >> 8);
            r.fields.irtVersion = 0x0102;
            db.add_record(id, r, error);
        }
        db.commit(error);
    }
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer clock;
        clock.start();
        // Reset for each run, so every run reports its own longest handler.
        app.longestNs = 0;
        auto* w = new HistoryWindow(file, [] { return false; });
        w->show();
        // Construction and show run here in main rather than inside one notify call. openMs
        // therefore also stands in as a handler time in the printout.
        const qint64 openMs = clock.elapsed();
        // The table of checks is the one whose model is not a sorting view.
        QTableView* checks = nullptr;
        for (QTableView* t : w->findChildren<QTableView*>()) {
            // If more than one table has no sorting view, the last one found is kept.
            if (qobject_cast<QSortFilterProxyModel*>(t->model()) == nullptr) {
                checks = t;
            }
        }
        qint64 firstRowsMs = -1;
        while (w->loading() || firstRowsMs < 0) {
            if (firstRowsMs < 0 && checks != nullptr && checks->model()->rowCount() > 0) {
                firstRowsMs = clock.elapsed();
            }
            // If loading ends while the table is still empty, that moment counts as the first-rows
            // time, so the loop can end.
            if (!w->loading() && firstRowsMs < 0) {
                firstRowsMs = clock.elapsed(); // nothing to show
            }
            // Queued events, such as rows coming in, are handled for at most 5 ms before the model
            // is checked again.
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // openMs is turned into nanoseconds (times 1000000) so it can be compared with longestNs.
        // The larger of the two is then printed in milliseconds.
        std::printf("History window over %ld records: open and shown in %lld ms, first rows "
                    "shown after %lld ms (goal at most 500), all loaded after %lld ms, longest "
                    "handler %.1f ms (goal at most 50); load %s\n",
                    records, static_cast<long long>(openMs), static_cast<long long>(firstRowsMs),
                    static_cast<long long>(clock.elapsed()),
                    static_cast<double>(std::max(app.longestNs, openMs * 1000000)) / 1e6,
                    load_average().c_str());
        w->close();
        // Lets the events from closing the window be handled before the next run opens a new one.
        QApplication::processEvents();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
