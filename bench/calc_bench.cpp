// Prints how long the office takes to start (with a new and with an existing
// private profile), to open a hidden workbook, and to write one record row.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "automation.h"
#include "calc_provider.h"
#include "excel_export.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ReplyFrame sample_reply() {
    ReplyFrame frame{};
    frame[REPLY_OFF_ECHO] = CMD_READ_RECORD;
    frame[REPLY_OFF_RECORD_MARK] = REPLY_MARK;
    frame[2] = 0x87; // 2020/4/7
    frame[3] = 0x28;
    frame[4] = 7;
    frame[5] = 13;
    frame[10] = 0x49; // 36.57
    frame[11] = 0x0E;
    frame[12] = 0xAC; // 35.00
    frame[13] = 0x0D;
    frame[22] = 0x02;
    frame[23] = 0x01;
    frame[26] = 157;
    return frame;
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
    const int rows = argc > 1 ? atoi(argv[1]) : 500;
    if (!calc_provider_available()) {
        std::printf("the office is not installed\n");
        return 1;
    }
    char folder[] = "/tmp/kx_calc_bench_XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    register_calc_provider(folder);
    const auto celsius = [] { return 0; };
    try {
        std::printf("office start, new profile:      %8.1f ms\n", office_start_ms());
        std::printf("office start, existing profile: %8.1f ms\n", office_start_ms());

        auto start = Clock::now();
        start_workbook();
        std::printf("start to hidden workbook:       %8.1f ms\n", ms_since(start));
        start = Clock::now();
        write_header_row(celsius);
        std::printf("header row:                     %8.1f ms\n", ms_since(start));

        const ReplyFrame reply = sample_reply();
        start = Clock::now();
        for (int i = 0; i < rows; ++i) {
            if (!write_record_row(i, ReplyView(reply), celsius)) {
                std::printf("row %d failed\n", i);
                break;
            }
        }
        const double total = ms_since(start);
        std::printf("record rows:                    %8d rows, %.3f ms per row\n", rows,
                    total / rows);
        end_workbook_on_failure();
    } catch (const automation::Error& e) {
        std::printf("error: %s\n", e.what());
    }
    std::filesystem::remove_all(folder);
    return 0;
}
