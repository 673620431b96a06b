// A read at the meter's pace (--fast) in real time: a meter answering each
// request 2 ms after it, a full memory (65535 records) into the built-in
// workbook; then kx2740 read of the same memory from the same meter, in the
// same run. Prints the time in all and per record of both, their ratio, the
// longest window-thread handler, the peak memory against the memory before
// the read and the machine's load.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_read.h"
#include "bench/load_average.h"
#include "tool/tool.h"

namespace {

// Seconds of one kx2740 read of the meter's memory, its rows into nowhere.
double tool_read_seconds(int rows, int delayMs) {
    release_device();
    sim::reset();
    sim::Meter m = bench_meter(rows);
    m.faults.replyDelayMs = delayMs;
    sim::plug(m);
    ToolIo io;
    io.out = std::fopen("/dev/null", "w");
    const auto start = std::chrono::steady_clock::now();
    const int status = run_kx2740({"--quiet", "read", "-f", "csv"}, io);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(io.out);
    release_device();
    if (status != EXIT_DONE) {
        std::fprintf(stderr, "kx2740 ended with %d\n", status);
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 2;
    BenchWorkbooks workbooks("kx2740-fast-bench");
    // The meter's records are made before the figure of memory at idle.
    (void)bench_meter(rows);
    const long rssBefore = peak_rss_kib();
    std::printf("load before:              %s\n", load_average().c_str());
    const ReadFigures f = bench_fast_read(rows, delayMs);
    const double toolSeconds = tool_read_seconds(rows, delayMs);
    const double windowMs = f.seconds * 1e3 / rows;
    const double toolMs = toolSeconds * 1e3 / rows;
    std::printf("provider:                 built-in workbook, --fast, meter answering in %d ms\n",
                delayMs);
    std::printf("records read:             %d (%s)\n", rows, f.status.c_str());
    std::printf("time of the read:         %.1f s (%.3f ms per record)\n", f.seconds, windowMs);
    std::printf("kx2740 read, same meter:  %.1f s (%.3f ms per record)\n", toolSeconds, toolMs);
    std::printf("window / kx2740:          %.3f (goal: at most 1.05)\n", windowMs / toolMs);
    std::printf("longest handler:          %.2f ms (read step %d), %ld handlers (goal: at most "
                "20 ms)\n",
                f.longestMs, f.longestStep, f.handlers);
    std::printf("peak memory before/after: %.2f / %.2f MB\n",
                static_cast<double>(rssBefore) / 1024.0,
                static_cast<double>(peak_rss_kib()) / 1024.0);
    std::printf("load after:               %s\n", load_average().c_str());
    return f.status == "Read Finish" ? 0 : 1;
}
