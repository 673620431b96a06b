/*
 * Runs one request to a meter over the HID channel by driving a MeterEngine step by step.
 * `request` asks the engine what comes next (send, await a reply, await replies still owed, or
 * finish) and passes it each report, timeout or loss of the channel. `receive` does the bounded
 * waits and checks the stop callback before and after each one. `link.drainUntilUs` carries from
 * one request to the next how long replies owed by earlier sends are still awaited. `flush_input`
 * drops queued reports before a first send and makes the engine forget.
 */
#include "link/meter_link.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "device/device_trace.h"
#include "device/hid_channel.h"

namespace {

enum class Received { Report, Timeout, Gone, Stopped };

bool stop_asked(const MeterLink& link) {
    return link.stopped && link.stopped();
}

// Waits for one report until `deadlineUs`; a report with length byte 0 is
// not a reply and the wait goes on.
Received receive(MeterLink& link, std::int64_t deadlineUs, ReplyFrame& into) {
    for (;;) {
        if (stop_asked(link)) {
            return Received::Stopped;
        }
        const std::int64_t now = link.now();
        // When the deadline has already passed, ms stays 0, so the wait is a single poll and the
        // loop then ends with Timeout.
        int ms = 0;
        if (now < deadlineUs) {
            // Rounds the time left up to whole milliseconds, at least 1: 1500 µs left gives
            // (1500+999)/1000 = 2 ms. The cap of longestWaitMs means the stop callback is checked
            // at least that often.
            ms = static_cast<int>(std::max<std::int64_t>(1, (deadlineUs - now + 999) / 1000));
            if (link.longestWaitMs > 0) {
                ms = std::min(ms, link.longestWaitMs);
            }
        }
        into.fill(0);
        if (wait_report(into, ms) != 0) {
            return Received::Report;
        }
        if (stop_asked(link)) {
            return Received::Stopped;
        }
        // A fault on the channel is looked for only after a wait that brought no report.
        if (channel_fault_seen()) {
            return Received::Gone;
        }
        if (ms == 0 || link.now() >= deadlineUs) {
            return Received::Timeout;
        }
    }
}

// A failure other than WrongAnswer, WriteFailed or Gone is reported as NoAnswer.
RequestOutcome outcome_of(const MeterEngine& e) {
    switch (e.failure) {
    case Failure::WrongAnswer:
        return RequestOutcome::WrongAnswer;
    case Failure::WriteFailed:
    case Failure::Gone:
        return RequestOutcome::Gone;
    default:
        return RequestOutcome::NoAnswer;
    }
}

} // namespace

std::int64_t steady_microseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void flush_input(MeterLink& link) {
    ReplyFrame scratch{};
    // Drops at most unaskedDropped reports and stops at the first poll that returns none. The
    // engine is told to forget even when nothing was dropped.
    for (int i = 0; i < link.engine.rules.unaskedDropped; ++i) {
        scratch.fill(0);
        if (wait_report(scratch, 0) == 0) {
            break;
        }
        trace_note("report dropped: no request was waiting for it");
    }
    engine_forget(link.engine);
}

RequestResult request(MeterLink& link, const Request& req) {
    MeterEngine& e = link.engine;
    e.note = [](const std::string& text) { trace_note(text); };
    const std::int64_t waitUs = std::int64_t{link.timeoutMs} * 1000;
    std::int64_t firstSendUs = 0;
    std::int64_t lastSendUs = 0;
    ReplyFrame report{};
    RequestResult result;
    Next next = engine_begin(e, req);
    for (;;) {
        switch (next) {
        case Next::AwaitOwed:
            // Waits until the time set by the previous request. Both Timeout and Gone end this
            // wait the same way, through engine_wait_ended.
            switch (receive(link, link.drainUntilUs, report)) {
            case Received::Report:
                next = engine_report(e, report);
                break;
            case Received::Stopped:
                result.outcome = RequestOutcome::Stopped;
                return result;
            default:
                next = engine_wait_ended(e);
                break;
            }
            break;
        case Next::Send: {
            if (e.firstSend) {
                // Whatever is queued now (a meter that answered twice) is no
                // answer to this request.
                flush_input(link);
            }
            if (stop_asked(link)) {
                result.outcome = RequestOutcome::Stopped;
                return result;
            }
            const bool written = write_report(req.frame.data(), req.frame.size());
            lastSendUs = link.now();
            // firstSendUs is taken while e.sends still reads 0, so it keeps the time of the first
            // send of this request, not of a resend.
            if (e.sends == 0) {
                firstSendUs = lastSendUs;
            }
            next = engine_sent(e, written);
            break;
        }
        case Next::AwaitReply:
            // Each reply wait runs from the latest send, so a resend gets a full timeoutMs of its
            // own.
            switch (receive(link, lastSendUs + waitUs, report)) {
            case Received::Report:
                next = engine_report(e, report);
                break;
            case Received::Timeout:
                trace_note("no reply within " + std::to_string(link.timeoutMs) + " ms");
                next = engine_wait_ended(e);
                break;
            case Received::Gone:
                next = engine_gone(e);
                break;
            case Received::Stopped:
                result.outcome = RequestOutcome::Stopped;
                return result;
            }
            break;
        case Next::Accepted:
            result.outcome = RequestOutcome::Accepted;
            result.reply = e.accepted;
            // Replies still owed are waited for before the next request:
            // as long as the meter took to answer, plus one reply wait.
            link.drainUntilUs = owed_replies_due_by(firstSendUs, lastSendUs, link.now(), waitUs);
            engine_done(e);
            return result;
        case Next::Failed:
            // A stop that was asked takes precedence over the engine's own reason for failing.
            result.outcome = stop_asked(link) ? RequestOutcome::Stopped : outcome_of(e);
            engine_done(e);
            return result;
        case Next::Rejected:
            // The window's rules: a rejected reply starts the request over,
            // as its step table asks again. What the earlier sends still
            // owe is waited for as after an answer.
            link.drainUntilUs = owed_replies_due_by(firstSendUs, lastSendUs, link.now(), waitUs);
            engine_done(e);
            // The loop then continues with the engine's first step again, with the same req.
            next = engine_begin(e, req);
            break;
        case Next::Idle:
            result.outcome = RequestOutcome::NoAnswer;
            engine_done(e);
            return result;
        }
    }
}
