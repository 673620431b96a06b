// The history's figures: a read of a full meter memory (65535 records)
// kept in the history while the window reads it, and `kx2740 history
// summary` and `kx2740 history verify` over a history of a million records.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <utility>

#include "bench/bench_read.h"
#include "bench/load_average.h"
#include "history/history_db.h"
#include "history/history_recorder.h"
#include "sequencer/read_history.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tool/tool.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the whole process (both threads), which a loaded machine
// does not stretch as it does the wall clock.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A million checks of 1000 thermometers, added straight to the file.
bool fill_history(const std::string& file, long records) {
    HistoryDb db;
    std::string error;
    std::string note;
    if (!open_history_for_writing(db, file, error, note) || !db.begin_batch(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    HistoryRead read;
    read.started = history_time_now();
    read.source = "bench";
    const std::int64_t id = db.add_read(read, error);
    for (long i = 0; i < records; ++i) {
        NewRecord r;
        r.index = static_cast<std::uint32_t>(i % 65535);
        r.fields.date =
            pack_date(2020 + static_cast<int>(i / 400000), 1 + static_cast<int>(i / 30000 % 12),
                      1 + static_cast<int>(i % 28));
        r.fields.hour = static_cast<std::uint8_t>(i / 28 % 24);
        r.fields.minute = static_cast<std::uint8_t>(i / 672 % 60);
        r.fields.targetTemp = static_cast<std::uint16_t>(3600 + i % 150);
        r.fields.blackBodyTemp = 3650;
        r.fields.difference = static_cast<std::int16_t>(i % 150 - 50);
        r.fields.serial[6] = static_cast<std::uint8_t>(i % 1000 >> 8);
        r.fields.serial[7] = static_cast<std::uint8_t>(i % 1000);
        r.fields.irtVersion = 0x0102;
        if (!db.add_record(id, r, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
    }
    return db.commit(error);
}

void print_load(const char* when) { std::printf("load %s: %s\n", when, load_average().c_str()); }

} // namespace

int main(int argc, char** argv) {
    print_load("before");
    const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
    const long summaryRecords = argc > 2 ? std::atol(argv[2]) : 1000000;
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-history-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    WorkbookOutput output;
    output.folder = root + "/workbooks";
    output.handOver = [](const std::string&) { return true; };
    register_builtin_workbook(output);

    // 1. The window's read with the history on: the window thread only hands
    // records over; the writer's time is its own.
    const std::string windowFile = root + "/data/history.sqlite3";
    install_read_history(windowFile);
    const ReadFigures f = bench_read(rows);
    const auto drain = Clock::now();
    history_wait();
    const double drainSeconds = seconds_since(drain);
    install_read_history({});
    reset_export();
    std::printf("records read:             %d (%s)\n", rows, f.status.c_str());
    std::printf("longest window handler:   %.2f ms (read step %d)\n", f.longestMs, f.longestStep);
    std::printf("read in virtual time:     %.2f s real; history done %.3f s after the read\n",
                f.seconds, drainSeconds);

    // The writer alone: every record handed over at once, then committed.
    const std::string aloneFile = root + "/alone/history.sqlite3";
    set_history_file(aloneFile);
    sim::Meter m = bench_meter(rows);
    const auto start = Clock::now();
    const double cpuStart = cpu_seconds();
    HistoryRead read;
    read.started = history_time_now();
    read.source = "bench";
    history_begin_read(read);
    double longestHandOver = 0;
    for (int i = 0; i < rows; ++i) {
        const ReplyFrame reply = encode_record_reply(m.records[static_cast<std::size_t>(i)]);
        const auto t = Clock::now();
        history_record(static_cast<std::uint32_t>(i), reply);
        longestHandOver = std::max(longestHandOver, seconds_since(t) * 1000.0);
    }
    history_end_read();
    history_wait();
    std::printf("%d records into the history: %.3f s in all, %.3f s of CPU (longest hand-over "
                "%.3f ms, %llu commits)\n",
                rows, seconds_since(start), cpu_seconds() - cpuStart, longestHandOver,
                static_cast<unsigned long long>(history_commits()));
    stop_history();
    set_history_file({});

    // 2. kx2740 history summary over a million records.
    const std::string dataHome = root + "/share";
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    const auto fillStart = Clock::now();
    if (!fill_history(dataHome + "/KX-2740 Memory Reader/history.sqlite3", summaryRecords)) {
        return 1;
    }
    std::printf("history of %ld records made in %.1f s\n", summaryRecords,
                seconds_since(fillStart));
    ToolIo io;
    io.out = std::fopen("/dev/null", "w");
    for (int run = 0; run < 3; ++run) {
        const auto t = Clock::now();
        const int status = run_kx2740({"history", "summary"}, io);
        std::printf("kx2740 history summary:   %.3f s (status %d)\n", seconds_since(t), status);
    }
    // kx2740 history verify over the same million: the file's integrity
    // check, the chain and every table outside it.
    for (int run = 0; run < 2; ++run) {
        const auto t = Clock::now();
        const int status = run_kx2740({"history", "verify"}, io);
        std::printf("kx2740 history verify over %ld: %.3f s (status %d)\n", summaryRecords,
                    seconds_since(t), status);
    }
    std::fclose(io.out);

    // 3. kx2740 history records -f csv over a tenth of those and over all
    // (the goal: at most 3 s over a million, at most 11 x the time over a
    // tenth), then that CSV imported into a new history (at most 5 s).
    const std::string tenthHome = root + "/tenth";
    ::setenv("XDG_DATA_HOME", tenthHome.c_str(), 1);
    if (!fill_history(tenthHome + "/KX-2740 Memory Reader/history.sqlite3", summaryRecords / 10)) {
        return 1;
    }
    const auto records_csv = [](const std::string& out) {
        ToolIo csv;
        csv.out = std::fopen(out.c_str(), "w");
        const auto t = Clock::now();
        const int status = run_kx2740({"history", "records", "-f", "csv"}, csv);
        const double took = seconds_since(t);
        std::fclose(csv.out);
        return std::pair{took, status};
    };
    const auto [tenthSeconds, tenthStatus] = records_csv("/dev/null");
    std::printf("kx2740 history records -f csv over %ld: %.3f s (status %d)\n", summaryRecords / 10,
                tenthSeconds, tenthStatus);
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    const std::string csvFile = root + "/records.csv";
    const auto [allSeconds, allStatus] = records_csv(csvFile);
    std::printf("kx2740 history records -f csv over %ld: %.3f s (status %d; goal at most 3 s), "
                "%.1f x the time over a tenth (goal at most 11)\n",
                summaryRecords, allSeconds, allStatus, allSeconds / tenthSeconds);
    ::setenv("XDG_DATA_HOME", (root + "/imported").c_str(), 1);
    ToolIo quiet;
    quiet.out = std::fopen("/dev/null", "w");
    quiet.err = quiet.out;
    const auto importStart = Clock::now();
    const int importStatus = run_kx2740({"history", "import", csvFile}, quiet);
    std::printf("kx2740 history import of %ld records: %.3f s (status %d; goal at most 5 s)\n",
                summaryRecords, seconds_since(importStart), importStatus);
    print_load("after");
    std::fclose(quiet.out);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return f.status == "Read Finish" ? 0 : 1;
}
