// A read at the meter's pace (--fast) in real time: a meter answering each
// request 2 ms after it, a full memory (65535 records) into the built-in
// workbook. Prints the time in all and per record, the longest window-thread
// handler and the peak memory against the memory before the read.
#include <cstdio>
#include <cstdlib>

#include "bench_read.h"

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 2;
    BenchWorkbooks workbooks("kx2740-fast-bench");
    // The meter's records are made before the figure of memory at idle.
    (void)bench_meter(rows);
    const long rssBefore = peak_rss_kib();
    const ReadFigures f = bench_fast_read(rows, delayMs);
    std::printf("provider:                 built-in workbook, --fast, meter answering in %d ms\n",
                delayMs);
    std::printf("records read:             %d (%s)\n", rows, f.status.c_str());
    std::printf("time of the read:         %.1f s (%.3f ms per record)\n", f.seconds,
                f.seconds * 1e3 / rows);
    std::printf("longest handler:          %.2f ms (read step %d), %ld handlers\n", f.longestMs,
                f.longestStep, f.handlers);
    std::printf("peak memory before/after: %.2f / %.2f MB\n",
                static_cast<double>(rssBefore) / 1024.0,
                static_cast<double>(peak_rss_kib()) / 1024.0);
    return f.status == "Read Finish" ? 0 : 1;
}
