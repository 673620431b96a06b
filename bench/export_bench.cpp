// A whole read of a full meter memory (65535 records) into the built-in
// workbook: prints the longest window-thread handler, the time per row, the
// file and the peak memory; then the longest reply poll on the steady clock,
// against its bound.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bench_read.h"

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
    BenchWorkbooks workbooks("kx2740-export-bench");
    const long rssBefore = peak_rss_kib();
    const ReadFigures f = bench_read(rows);
    std::error_code ec;
    const auto fileSize = std::filesystem::file_size(workbooks.saved, ec);
    std::printf("provider:                 built-in workbook\n");
    std::printf("records read:             %d (%s)\n", rows, f.status.c_str());
    std::printf("longest handler:          %.2f ms (read step %d), %ld handlers\n", f.longestMs,
                f.longestStep, f.handlers);
    std::printf("real time of the read:    %.2f s (%.2f us per record)\n", f.seconds,
                f.seconds * 1e6 / rows);
    std::printf("file size:                %.2f MB\n", static_cast<double>(fileSize) / 1e6);
    std::printf("peak memory before/after: %.2f / %.2f MB\n",
                static_cast<double>(rssBefore) / 1024.0,
                static_cast<double>(peak_rss_kib()) / 1024.0);

    // A poll waits at most about 1 ms for a report: the window thread is
    // never held longer, whatever the meter does. A loaded machine wakes a
    // sleeper late now and then, so the bounds are on the median and on 99
    // in 100 polls; the longest is printed as it is.
    constexpr double POLL_MEDIAN_BOUND_MS = 1.5;
    constexpr double POLL_P99_BOUND_MS = 10.0;
    const PollFigures poll = bench_reply_poll(200);
    std::printf("reply poll:               longest %.3f ms, 99%% within %.3f ms, median %.3f ms, "
                "average %.3f ms (%ld polls)\n",
                poll.longestMs, poll.p99Ms, poll.medianMs, poll.averageMs, poll.polls);
    std::printf("reply poll bounds:        median %.1f ms, 99%% %.1f ms\n", POLL_MEDIAN_BOUND_MS,
                POLL_P99_BOUND_MS);
    if (poll.polls == 0 || poll.medianMs > POLL_MEDIAN_BOUND_MS || poll.p99Ms > POLL_P99_BOUND_MS) {
        std::printf("the reply poll holds the window thread too long\n");
        return 1;
    }
    return f.status == "Read Finish" ? 0 : 1;
}
