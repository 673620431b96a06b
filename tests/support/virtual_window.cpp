#include "virtual_window.h"

#include <algorithm>
#include <chrono>
#include <thread>

void VirtualWindow::run_until(std::int64_t untilMs, const std::function<bool()>& stop) {
    for (;;) {
        Timer* due = nullptr;
        for (Timer& t : timers) {
            if (t.on && t.next <= untilMs &&
                (!due || t.next < due->next || (t.next == due->next && t.order < due->order))) {
                due = &t;
            }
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
        if (stop && stop()) {
            return;
        }
    }
}

void VirtualWindow::use_steady_clock() {
    steadyClock = true;
    now = steady_ms();
    sim::set_clock(nullptr);
}

std::int64_t VirtualWindow::steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
