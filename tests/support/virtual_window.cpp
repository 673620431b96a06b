#include "tests/support/virtual_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sequencer/read_thread.h"

namespace {

// The read's thread in virtual time: it runs only while the window's timers
// wait for it, so that what it does falls between ticks as it would in real
// time, and a run is the same every time.
struct ThreadGate {
    std::mutex m;
    std::condition_variable cv;
    bool active = false;  // the thread runs and does not wait
    bool waiting = false; // it waits until the clock reaches wakeAt
    std::int64_t wakeAt = 0;
    bool released = false; // asked to stop: its waits end at once
    bool ended = false;    // it touches the meter no more
    bool hookSet = false;  // the simulated meter's reads wait for the gate
    std::thread::id windowThread;
};
ThreadGate gate;

} // namespace

void VirtualWindow::install_clock() {
    sim::set_clock([this] { return now; });
    gate.windowThread = std::this_thread::get_id();
    ReadThreadTime t;
    t.nowUs = [this] { return now * 1000; };
    t.begins = [this] {
        {
            const std::lock_guard<std::mutex> lock(gate.m);
            gate.active = true;
            gate.waiting = false;
            gate.released = false;
            gate.ended = false;
            gate.hookSet = true;
        }
        // A read with a time-out on the thread waits for the window's clock.
        sim::set_wait_hook([this](std::int64_t deadlineMs, std::int64_t nextReplyMs) {
            if (std::this_thread::get_id() == gate.windowThread) {
                std::fputs("the window thread waited for the meter in virtual time\n", stderr);
                std::abort();
            }
            const std::int64_t at = std::min(deadlineMs, nextReplyMs);
            std::unique_lock<std::mutex> lock(gate.m);
            if (gate.released) {
                now = std::max(now, at); // the window waits in the join
                return;
            }
            gate.active = false;
            gate.waiting = true;
            gate.wakeAt = at;
            gate.cv.notify_all();
            gate.cv.wait(lock, [] { return gate.released || gate.active; });
            if (gate.released && !gate.active) {
                now = std::max(now, at);
            }
            gate.active = true;
            gate.waiting = false;
        });
    };
    t.ends = [] {
        const std::lock_guard<std::mutex> lock(gate.m);
        gate.ended = true;
        gate.active = false;
        gate.waiting = false;
        gate.cv.notify_all();
    };
    t.release = [] {
        const std::lock_guard<std::mutex> lock(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    };
    set_read_thread_time(std::move(t));
}

VirtualWindow::~VirtualWindow() {
    set_read_thread_time({});
    sim::set_wait_hook({});
    sim::set_clock(nullptr);
}

void VirtualWindow::settle_read_thread() {
    std::unique_lock<std::mutex> lock(gate.m);
    gate.cv.wait(lock, [] { return !gate.active; });
    if (gate.ended && gate.hookSet) {
        // The window thread's own looks for a reply do not wait.
        sim::set_wait_hook({});
        gate.hookSet = false;
    }
}

std::int64_t VirtualWindow::read_thread_due() {
    const std::lock_guard<std::mutex> lock(gate.m);
    return gate.waiting ? gate.wakeAt : INT64_MAX;
}

void VirtualWindow::wake_read_thread() {
    {
        const std::lock_guard<std::mutex> lock(gate.m);
        gate.waiting = false;
        gate.active = true;
        gate.cv.notify_all();
    }
    settle_read_thread();
}

void VirtualWindow::run_until(std::int64_t untilMs, const std::function<bool()>& stop) {
    for (;;) {
        settle_read_thread();
        Timer* due = nullptr;
        for (Timer& t : timers) {
            if (t.on && t.next <= untilMs &&
                (!due || t.next < due->next || (t.next == due->next && t.order < due->order))) {
                due = &t;
            }
        }
        // The read's thread goes first when its wait ends before the next
        // tick, or with it.
        const std::int64_t threadDue = steadyClock ? INT64_MAX : read_thread_due();
        if (threadDue <= untilMs && (!due || threadDue <= due->next)) {
            now = std::max(now, threadDue);
            wake_read_thread();
            continue;
        }
        if (!due) {
            now = untilMs;
            return;
        }
        if (steadyClock) {
            const std::int64_t wait = due->next - steady_ms();
            if (wait > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
            // A late tick comes when it can; the next one an interval later.
            now = std::max(due->next, steady_ms());
            due->next = now;
        } else {
            now = due->next;
        }
        due->next += due->interval;
        due->order = ++armed;
        due->ticks += 1;
        const auto start = std::chrono::steady_clock::now();
        due->handler(*this);
        if (onTicked) {
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            onTicked(static_cast<SeqTimer>(due - timers.data()), took.count());
        }
        settle_read_thread();
        if (stop && stop()) {
            return;
        }
    }
}

void VirtualWindow::use_steady_clock() {
    set_read_thread_time({});
    steadyClock = true;
    now = steady_ms();
    sim::set_clock(nullptr);
}

std::int64_t VirtualWindow::steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
