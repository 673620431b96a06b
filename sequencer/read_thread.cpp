#include "sequencer/read_thread.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "device/hid_channel.h"
#include "link/meter_link.h"
#include "sequencer/sequencer_rules.h"

namespace {

// The longest single wait of the thread: a stop or a device change is seen
// at least this soon.
constexpr int LONGEST_WAIT_MS = 5;

ReadThreadTime threadTime;

std::thread worker;
MeterLink threadLink; // the thread's while it runs, the window's when joined
std::atomic<bool> stopAsked{false};
std::atomic<bool> presenceAsked{false};
// The thread touches the channel no more.
std::atomic<bool> finished{false};
bool absentSeen = false; // the thread's own

std::mutex shared;
std::vector<ReplyFrame> accepted; // under `shared`
ReadThreadEnd ended = ReadThreadEnd::Running;

// A program that ends during such a read joins the thread first.
struct StopAtExit {
    ~StopAtExit();
} stopAtExit;

// The thread's stop: asked for, or the meter found gone after a device
// change.
bool thread_stopped() {
    if (stopAsked.load()) {
        return true;
    }
    if (presenceAsked.exchange(false) && !opened_device_present()) {
        absentSeen = true;
        return true;
    }
    return false;
}

ReadThreadEnd end_of(RequestOutcome outcome) {
    switch (outcome) {
    case RequestOutcome::Accepted:
        return ReadThreadEnd::Done;
    case RequestOutcome::NoAnswer:
    case RequestOutcome::WrongAnswer:
        return ReadThreadEnd::Failed;
    case RequestOutcome::Gone:
        return ReadThreadEnd::Gone;
    case RequestOutcome::Stopped:
        return absentSeen ? ReadThreadEnd::Absent : ReadThreadEnd::Stopped;
    }
    return ReadThreadEnd::Failed;
}

void run(std::int32_t from, std::int32_t total) {
    ReadThreadEnd end = ReadThreadEnd::Done;
    for (std::int32_t index = from; index < total && end == ReadThreadEnd::Done; ++index) {
        const RequestResult got =
            request(threadLink, read_record_request(static_cast<std::uint16_t>(index)));
        end = end_of(got.outcome);
        if (end == ReadThreadEnd::Done) {
            const std::lock_guard<std::mutex> lock(shared);
            accepted.push_back(got.reply);
        }
    }
    if (end == ReadThreadEnd::Done) {
        // The closing link check: any reply ends the read.
        end = end_of(request(threadLink, {link_check_frame(), AcceptRule::AnyReply}).outcome);
    }
    {
        const std::lock_guard<std::mutex> lock(shared);
        ended = end;
    }
    finished.store(true);
    if (threadTime.ends) {
        threadTime.ends();
    }
}

std::int64_t link_now() {
    return threadLink.now();
}

void join() {
    if (!worker.joinable()) {
        return;
    }
    worker.join();
    // The engine is the window's again, with the replies still owed and
    // until when they are waited for: an answered request's rule, or one
    // reply wait for a request given up.
    auto note = std::move(meterEngine.note);
    meterEngine = threadLink.engine;
    meterEngine.note = std::move(note);
    if (meterEngine.owed > 0) {
        std::int64_t untilUs = threadLink.drainUntilUs;
        if (ended != ReadThreadEnd::Done) {
            untilUs = std::max(untilUs, link_now() + std::int64_t{threadLink.timeoutMs} * 1000);
        }
        set_owed_replies_due_ms(clockNowMs +
                                std::max<std::int64_t>(0, untilUs - link_now()) / 1000);
    }
}

} // namespace

void set_read_thread_time(ReadThreadTime time) {
    read_thread_stop();
    threadTime = std::move(time);
}

void read_thread_start(std::int32_t from, std::int32_t total, int replyWaitMs) {
    read_thread_stop();
    threadLink.engine = meterEngine;
    threadLink.timeoutMs = replyWaitMs;
    threadLink.now = threadTime.nowUs ? threadTime.nowUs : MicrosecondClock(steady_microseconds);
    threadLink.longestWaitMs = LONGEST_WAIT_MS;
    threadLink.stopped = thread_stopped;
    threadLink.drainUntilUs = threadLink.now() + (owed_replies_due_ms() - clockNowMs) * 1000;
    accepted.clear();
    ended = ReadThreadEnd::Running;
    stopAsked.store(false);
    presenceAsked.store(false);
    finished.store(false);
    absentSeen = false;
    if (threadTime.begins) {
        threadTime.begins();
    }
    worker = std::thread(run, from, total);
}

bool read_thread_running() {
    return worker.joinable();
}

ReadThreadEnd read_thread_take(std::vector<ReplyFrame>& into) {
    ReadThreadEnd end = ReadThreadEnd::Running;
    {
        const std::lock_guard<std::mutex> lock(shared);
        into.insert(into.end(), accepted.begin(), accepted.end());
        accepted.clear();
        end = ended;
    }
    if (end != ReadThreadEnd::Running) {
        join();
    }
    return end;
}

bool read_thread_ask_presence() {
    if (!worker.joinable() || finished.load()) {
        return false;
    }
    presenceAsked.store(true);
    return true;
}

bool read_thread_presence_unchecked() {
    return presenceAsked.load();
}

void read_thread_stop() {
    if (!worker.joinable()) {
        return;
    }
    stopAsked.store(true);
    if (threadTime.release) {
        threadTime.release();
    }
    join();
    accepted.clear();
    presenceAsked.store(false);
}

StopAtExit::~StopAtExit() {
    read_thread_stop();
}
