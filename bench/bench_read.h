// A whole read of the simulated meter through the sequencer, with the four
// timers run in virtual time at their real intervals and every handler timed
// in real time: the longest one is what the window would have waited.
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

#include "device_ids.h"
#include "excel_export.h"
#include "hid_channel.h"
#include "record.h"
#include "sequencer.h"
#include "sim_meter.h"
#include "spreadsheet_provider.h"

class BenchWindow : public WindowPort {
  public:
    BenchWindow() {
        sim::set_clock([this] { return now; });
    }
    ~BenchWindow() override { sim::set_clock(nullptr); }

    void set_enabled(Control, bool) override {}
    void set_connect_caption(const std::string&) override {}
    void set_status_text(const std::string& text) override { status = text; }
    void set_progress_max(int) override {}
    void set_progress_position(int) override {}
    void show_message(const std::string& text) override { last = text; }
    bool ask_erase(const std::string&) override { return true; }
    void report_error(const std::string& text) override {
        std::fprintf(stderr, "error: %s\n", text.c_str());
        last = text;
    }
    void set_timer(SeqTimer t, bool on) override {
        Timer& timer = timers[static_cast<int>(t)];
        if (on && !timer.on) {
            timer.next = now + timer.interval;
        }
        timer.on = on;
    }
    int unit_index() override { return 0; }
    void set_timer_interval(SeqTimer t, int ms) override {
        timers[static_cast<int>(t)].interval = ms;
    }

    // Runs the timers until `done` is true after a handler. While the
    // export works off the window thread (steps 4 and 9), each tick also
    // lets real time pass, as the window's timer would.
    // With `realTime` the timers run on the steady clock, as the window's
    // do: the loop sleeps until the next one is due.
    template <class Done> void run(Done done) {
        while (!done()) {
            Timer* due = nullptr;
            for (Timer& t : timers) {
                if (t.on && (!due || t.next < due->next)) {
                    due = &t;
                }
            }
            if (!due) {
                return;
            }
            if (realTime) {
                const std::int64_t wait = due->next - steady_ms();
                if (wait > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                }
                now = std::max(due->next, steady_ms());
                due->next = now;
            } else {
                now = due->next;
            }
            due->next += due->interval;
            const auto start = std::chrono::steady_clock::now();
            due->handler(*this);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            handlers += 1;
            if (ms > longestMs) {
                longestMs = ms;
                longestStep = readStep;
            }
            if (!realTime && due->handler == ReadRecordTimerTimer &&
                (readStep == 4 || readStep == 9)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    static std::int64_t steady_ms() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    std::int64_t now_ms() override { return realTime ? steady_ms() : now; }
    void set_real_time() {
        realTime = true;
        now = steady_ms();
        sim::set_clock(nullptr);
    }

    bool realTime = false;
    std::int64_t now = 0;
    std::string status;
    std::string last;
    double longestMs = 0;
    int longestStep = -1;
    long handlers = 0;

  private:
    struct Timer {
        int interval;
        void (*handler)(WindowPort&);
        bool on = false;
        std::int64_t next = 0;
    };
    std::array<Timer, 4> timers = {{{CONNECT_TIMER_MS, Connect_TimerTimer},
                                    {REV_TIMER_MS, Rev_TimerTimer},
                                    {READ_RECORD_TIMER_MS, ReadRecordTimerTimer},
                                    {DELETE_TIMER_MS, Delete_TimerTimer}}};
};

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
// timing it and every handler; `fast` reads at the meter's pace.
inline ReadFigures connect_and_read(BenchWindow& w, bool fast) {
    Connect_btnClick(w);
    w.run([&] { return w.last == "Connect OK!!!"; });
    set_fast_read(fast, 1000);
    w.longestMs = 0;
    w.handlers = 0;
    const auto start = std::chrono::steady_clock::now();
    Read_btnClick(w);
    w.run([&] { return w.status == "Read Finish" || w.last == "Read Fail!!!"; });
    ReadFigures f;
    f.status = w.status;
    f.longestMs = w.longestMs;
    f.longestStep = w.longestStep;
    f.handlers = w.handlers;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    BenchWindow w;
    w.set_real_time();
    return connect_and_read(w, true);
}

// A meter holding `records` records read at the timer's pace, in virtual
// time.
inline ReadFigures bench_read(int records) {
    reset_sequencer();
    sim::reset();
    sim::plug(bench_meter(records));
    BenchWindow w;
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
        output.openFile = [this](const std::string& path) {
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
    BenchWindow w;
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
