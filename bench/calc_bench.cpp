// The office's start time (new and existing private profile), and a whole
// read of the simulated meter into Calc with the longest window-thread
// handler. The office is reached through the same provider the module
// serves, linked in.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/bench_read.h"
#include "spreadsheet/automation/automation.h"
#include "spreadsheet/calc/calc_objects.h"
#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double office_start_ms() {
    const auto start = Clock::now();
    automation::Object app = automation::create_object("Excel.Application");
    const double ms = ms_since(start);
    app.put("DisplayAlerts", false);
    app.call("Quit");
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    calc::prepare_uno_environment();
    const int rows = argc > 1 ? atoi(argv[1]) : 2000;
    // A second argument reads at the meter's pace in real time, the meter
    // answering that many milliseconds after each request.
    const int fastDelayMs = argc > 2 ? atoi(argv[2]) : -1;
    if (!calc::office_installed()) {
        std::printf("the office is not installed\n");
        return 1;
    }
    char folder[] = "/tmp/kx_calc_bench_XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    const std::string cache = folder;
    automation::register_provider("Excel.Application",
                                  [cache] { return calc::new_calc_application(cache); });
    try {
        std::printf("office start, new profile:      %8.1f ms\n", office_start_ms());
        // The quit office is ended in the background: let it go first.
        for (int i = 0; i < 500 && calc::find_office(calc::office_identity(cache)).pid() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("office start, existing profile: %8.1f ms\n", office_start_ms());
        for (int i = 0; i < 500 && calc::find_office(calc::office_identity(cache)).pid() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const automation::Error& e) {
        std::printf("error: %s\n", e.what());
    }
    const long rssBefore = peak_rss_kib();
    const ReadFigures f = fastDelayMs >= 0 ? bench_fast_read(rows, fastDelayMs) : bench_read(rows);
    if (fastDelayMs >= 0) {
        std::printf("provider:                       Calc, --fast, meter answering in %d ms\n",
                    fastDelayMs);
    } else {
        std::printf("provider:                       Calc\n");
    }
    std::printf("records read:                   %d (%s)\n", rows, f.status.c_str());
    std::printf("longest handler:                %.2f ms (read step %d), %ld handlers\n",
                f.longestMs, f.longestStep, f.handlers);
    std::printf("real time of the read:          %.2f s (%.3f ms per record)\n", f.seconds,
                f.seconds * 1e3 / rows);
    std::printf("peak memory before/after:       %.2f / %.2f MB\n",
                static_cast<double>(rssBefore) / 1024.0,
                static_cast<double>(peak_rss_kib()) / 1024.0);
    reset_export();
    if (const pid_t pid = calc::find_office(calc::office_identity(cache)).pid(); pid > 0) {
        kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return f.status == "Read Finish" ? 0 : 1;
}
