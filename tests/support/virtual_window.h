// A recorder standing in for the window: it keeps the controls' states, the
// texts and the messages, and runs the four timers in virtual time at their
// real intervals. The simulated meter reads the same virtual clock. The
// benchmarks run it on the steady clock too, and time each tick.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sequencer/sequencer.h"
#include "sim/sim_meter.h"

class VirtualWindow : public WindowPort {
  public:
    struct Message {
        std::int64_t atMs;
        std::string text;
        bool error;
    };

    VirtualWindow() {
        install_clock();
        enabled = {true, false, false, false};
    }
    // The simulated meter's replies come due in this window's virtual time,
    // and the read's thread (at the meter's pace) keeps it: it runs while
    // the timers wait for it, and waits itself until the virtual clock
    // reaches the end of its wait.
    void install_clock();
    ~VirtualWindow() override;

    // WindowPort
    void set_enabled(Control c, bool on) override { enabled[static_cast<int>(c)] = on; }
    void set_connect_caption(const std::string& caption) override { connectCaption = caption; }
    void set_status_text(const std::string& text) override { status = text; }
    void set_progress_max(int m) override { progressMax = m; }
    void set_progress_position(int p) override { progressPos = p; }
    void show_message(const std::string& text) override {
        messages.push_back({now, text, false});
        if (onMessage) {
            onMessage(text);
        }
    }
    // The question is noted with the time it was asked; `eraseAnswer` is the
    // user's answer, `onQuestion` runs while it is open.
    bool ask_erase(const std::string& question) override {
        questions.push_back({now, question, false});
        if (onQuestion) {
            onQuestion();
        }
        return eraseAnswer;
    }
    void report_error(const std::string& text) override { messages.push_back({now, text, true}); }
    void set_timer(SeqTimer t, bool on) override {
        Timer& timer = timers[static_cast<int>(t)];
        if (on && !timer.on) {
            timer.on = true;
            timer.next = now_ms() + timer.interval;
            timer.order = ++armed;
        } else if (!on) {
            timer.on = false;
        }
    }
    int unit_index() override {
        ++unitReads;
        return unit;
    }
    void set_status_detail(const std::string& text, const std::string& path) override {
        statusDetail = text;
        statusDetailPath = path;
    }
    std::string workbook_place() override { return place; }
    void set_timer_interval(SeqTimer t, int ms) override {
        timers[static_cast<int>(t)].interval = ms;
    }
    std::int64_t now_ms() override { return steadyClock ? steady_ms() : now; }
    void set_stop_visible(bool visible) override { stopVisible = visible; }

    bool is_enabled(Control c) const { return enabled[static_cast<int>(c)]; }
    bool timer_on(SeqTimer t) const { return timers[static_cast<int>(t)].on; }
    // Ticks of a timer since construction.
    int ticks(SeqTimer t) const { return timers[static_cast<int>(t)].ticks; }

    // Runs the timers until virtual time `untilMs` (inclusive), or until
    // `stop` returns true after a tick. Timers due at the same instant fire
    // in the order they were armed.
    void run_until(std::int64_t untilMs, const std::function<bool()>& stop = {});
    void run_for(std::int64_t ms) { run_until(now + ms); }
    // Runs until a message box shows; false if none within `limitMs`.
    bool run_until_message(std::int64_t limitMs = 600000) {
        const std::size_t before = messages.size();
        run_until(now + limitMs, [&] { return messages.size() > before; });
        return messages.size() > before;
    }
    std::string last_message() const { return messages.empty() ? "" : messages.back().text; }

    // From now on the timers run on the steady clock, as the window's do:
    // run_until() sleeps until the next one is due, and the simulated meter
    // keeps its own time.
    void use_steady_clock();
    static std::int64_t steady_ms();
    bool steadyClock = false;
    // After each tick, with the handler's time in real milliseconds.
    std::function<void(SeqTimer, double handlerMs)> onTicked;

    std::int64_t now = 0;
    std::array<bool, 4> enabled;
    std::string connectCaption = "Connect";
    std::string status;
    std::string statusDetail;
    std::string statusDetailPath;
    std::string place;
    bool stopVisible = false;
    int progressMax = 100;
    int progressPos = 0;
    int unit = 0;
    int unitReads = 0;
    std::vector<Message> messages;
    std::function<void(const std::string&)> onMessage;
    std::vector<Message> questions;
    bool eraseAnswer = true;
    std::function<void()> onQuestion;

  private:
    struct Timer {
        int interval;
        void (*handler)(WindowPort&);
        bool on = false;
        std::int64_t next = 0;
        std::uint64_t order = 0;
        int ticks = 0;
    };
    std::array<Timer, 4> timers = {{{CONNECT_TIMER_MS, Connect_TimerTimer},
                                    {REV_TIMER_MS, Rev_TimerTimer},
                                    {READ_RECORD_TIMER_MS, ReadRecordTimerTimer},
                                    {DELETE_TIMER_MS, Delete_TimerTimer}}};
    std::uint64_t armed = 0;
    // Returns once the read's thread (if one runs) waits or has ended.
    void settle_read_thread();
    // The time the read's thread waits for; INT64_MAX when it does not.
    std::int64_t read_thread_due();
    void wake_read_thread();
};
