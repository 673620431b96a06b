// A whole read of the simulated meter through the sequencer, with the four
// timers run in virtual time at their real intervals (the tests' window) and
// every handler timed in real time: the longest one is what the window
// would have waited.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "export/excel_export.h"
#include "protocol/record.h"
#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/support/virtual_window.h"

inline sim::Meter bench_meter(int records) {
    sim::Meter m;
    m.vendorId = kDeviceVendorId;
    m.productId = kDeviceProductId;
    for (int i = 0; i < records; ++i) {
        RecordFields r;
        r.date = pack_date(2020, 4, 1 + i % 28);
        r.hour = static_cast<std::uint8_t>(i % 24);
        r.minute = static_cast<std::uint8_t>(i % 60);
        r.targetTemp = static_cast<std::uint16_t>(3650 + i % 100);
        r.blackBodyTemp = 3700;
        r.difference = static_cast<std::int16_t>(i % 100 - 50);
        r.serial[6] = static_cast<std::uint8_t>(i >> 8);
        r.serial[7] = static_cast<std::uint8_t>(i);
        r.irtVersion = 0x0102;
        m.records.push_back(r);
    }
    return m;
}

struct ReadFigures {
    std::string status;
    double longestMs = 0;
    int longestStep = -1;
    long handlers = 0;
    double seconds = 0;
};

// Connects to the meter, presses Read and runs the read to its end,
// timing it and every handler; `fast` reads at the meter's pace. While the
// export works off the window thread (steps 4 and 9), each tick in virtual
// time also lets real time pass, as the window's timer would.
inline ReadFigures connect_and_read(VirtualWindow& w, bool fast) {
    // Time enough for a full memory read at the timer's pace.
    constexpr std::int64_t LIMIT_MS = 24LL * 3600 * 1000;
    ReadFigures f;
    w.onTicked = [&](SeqTimer timer, double ms) {
        f.handlers += 1;
        if (ms > f.longestMs) {
            f.longestMs = ms;
            f.longestStep = readStep;
        }
        if (!w.steadyClock && timer == SeqTimer::ReadRecordTimer &&
            (readStep == 4 || readStep == 9)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    Connect_btnClick(w);
    w.run_until(w.now + LIMIT_MS, [&] { return w.last_message() == "Connect OK!!!"; });
    set_fast_read(fast, 1000);
    f = ReadFigures();
    const auto start = std::chrono::steady_clock::now();
    Read_btnClick(w);
    w.run_until(w.now + LIMIT_MS,
                [&] { return w.status == "Read Finish" || w.last_message() == "Read Fail!!!"; });
    f.status = w.status;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.onTicked = nullptr;
    for (const VirtualWindow::Message& m : w.messages) {
        if (m.error) {
            std::fprintf(stderr, "error: %s\n", m.text.c_str());
        }
    }
    set_fast_read(false);
    release_device();
    return f;
}

// A meter holding `records` records, each reply coming `replyDelayMs` after
// its request on the steady clock, read at the meter's pace in real time.
inline ReadFigures bench_fast_read(int records, int replyDelayMs) {
    reset_sequencer();
    sim::reset();
    sim::Meter m = bench_meter(records);
    m.faults.replyDelayMs = replyDelayMs;
    sim::plug(m);
    VirtualWindow w;
    w.use_steady_clock();
    return connect_and_read(w, true);
}

// A meter holding `records` records read at the timer's pace, in virtual
// time.
inline ReadFigures bench_read(int records) {
    reset_sequencer();
    sim::reset();
    sim::plug(bench_meter(records));
    VirtualWindow w;
    return connect_and_read(w, false);
}

// The built-in workbook writing into a folder of its own, removed at the
// end; `saved` is the file the last read finished.
struct BenchWorkbooks {
    explicit BenchWorkbooks(const char* name) {
        root = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!mkdtemp(root.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        WorkbookOutput output;
        output.folder = root + "/workbooks";
        output.handOver = [this](const std::string& path) {
            saved = path;
            return true;
        };
        register_builtin_workbook(output);
    }
    ~BenchWorkbooks() {
        reset_export();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
    std::string saved;
};

inline long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct PollFigures {
    double longestMs = 0; // the longest single reply poll
    double p99Ms = 0;     // 99 in 100 polls take no longer
    double medianMs = 0;
    double averageMs = 0;
    long polls = 0;
};

// The reply poll on the steady clock: `commands` link checks, each answered
// `replyDelayMs` later and polled until its reply is in, then as many polls
// with no reply coming (a silent meter). Every poll is timed in real time:
// the longest is how long the window thread waits in one poll.
inline PollFigures bench_reply_poll(int commands, int replyDelayMs = 3) {
    reset_sequencer();
    sim::reset();
    sim::set_clock(nullptr); // the steady clock: a read waits as on a real node
    sim::Meter m = bench_meter(0);
    m.faults.replyDelayMs = replyDelayMs;
    sim::plug(m);
    VirtualWindow w;
    sim::set_clock(nullptr);
    PollFigures f;
    std::vector<double> times;
    if (!open_device(kDeviceVendorId, kDeviceProductId)) {
        return f;
    }
    const auto timed_poll = [&] {
        const auto start = std::chrono::steady_clock::now();
        Rev_TimerTimer(w);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        times.push_back(ms);
    };
    for (int i = 0; i < commands; ++i) {
        const CommandFrame frame = link_check_frame();
        write_report(frame.data(), frame.size());
        replyReady = false;
        w.set_timer(SeqTimer::Rev_Timer, true);
        for (int k = 0; k < 50 && !replyReady; ++k) {
            timed_poll();
        }
    }
    for (int i = 0; i < commands; ++i) {
        w.set_timer(SeqTimer::Rev_Timer, true);
        timed_poll();
    }
    release_device();
    if (times.empty()) {
        return f;
    }
    std::sort(times.begin(), times.end());
    f.polls = static_cast<long>(times.size());
    f.longestMs = times.back();
    f.p99Ms = times[times.size() * 99 / 100];
    f.medianMs = times[times.size() / 2];
    double total = 0;
    for (const double t : times) {
        total += t;
    }
    f.averageMs = total / static_cast<double>(times.size());
    return f;
}
