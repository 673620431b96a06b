#include "meter_link.h"

#include <algorithm>
#include <string>

#include "hid_channel.h"
#include "tool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_FLUSHED_REPORTS = 1024; // a meter that never stops talking

enum class Received { Reply, Timeout, Gone, Stopped };

double trace_seconds(const MeterLink& link) {
    return std::chrono::duration<double>(Clock::now() - link.traceStart).count();
}

void trace_bytes(MeterLink& link, char direction, const std::uint8_t* bytes, std::size_t n,
                 int lengthByte) {
    if (link.trace == nullptr) {
        return;
    }
    std::fprintf(link.trace, "%.6f %c", trace_seconds(link), direction);
    if (lengthByte >= 0) {
        std::fprintf(link.trace, " %02X", static_cast<unsigned>(lengthByte));
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(link.trace, " %02X", bytes[i]);
    }
    std::fputc('\n', link.trace);
}

void trace_received(MeterLink& link, std::uint8_t lengthByte) {
    // The payload up to its length byte or its last non-zero byte, whichever
    // is further: the rest is zero.
    std::size_t n = std::min<std::size_t>(lengthByte, MAX_PAYLOAD);
    for (std::size_t i = n; i < MAX_PAYLOAD; ++i) {
        if (link.reply[i] != 0) {
            n = i + 1;
        }
    }
    trace_bytes(link, '<', link.reply.data(), n, lengthByte);
}

// Waits for one report until `deadline`; a report with length byte 0 is not
// a reply and the wait goes on.
Received receive(MeterLink& link, Clock::time_point deadline) {
    for (;;) {
        if (stopSignal != 0) {
            return Received::Stopped;
        }
        const Clock::time_point now = Clock::now();
        int ms = 0;
        if (now < deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            ms = static_cast<int>(std::max<std::int64_t>(1, left.count()));
        }
        link.reply.fill(0);
        const std::uint8_t length = wait_report(link.reply, ms);
        if (length != 0) {
            trace_received(link, length);
            return Received::Reply;
        }
        if (stopSignal != 0) {
            return Received::Stopped;
        }
        if (channel_fault_seen()) {
            return Received::Gone;
        }
        if (ms == 0 || Clock::now() >= deadline) {
            return Received::Timeout;
        }
    }
}

// Drops the replies still owed, waiting for them until `until`.
void drain(MeterLink& link, Clock::time_point until) {
    while (link.outstanding > 0) {
        if (receive(link, until) != Received::Reply) {
            link.outstanding = 0;
            return;
        }
        --link.outstanding;
        trace_note(link, "late reply dropped");
    }
}

} // namespace

void trace_note(MeterLink& link, const std::string& text) {
    if (link.trace != nullptr) {
        std::fprintf(link.trace, "%.6f . %s\n", trace_seconds(link), text.c_str());
    }
}

void flush_input(MeterLink& link) {
    for (int i = 0; i < MAX_FLUSHED_REPORTS; ++i) {
        link.reply.fill(0);
        const std::uint8_t length = wait_report(link.reply, 0);
        if (length == 0) {
            break;
        }
        trace_received(link, length);
        trace_note(link, "report dropped: no request was waiting for it");
    }
    link.outstanding = 0;
}

RequestOutcome request(MeterLink& link, const CommandFrame& frame, const ReplyCheck& accept) {
    // Nothing is owed now: whatever is queued (a meter that answered twice)
    // is no answer to this request.
    flush_input(link);
    const auto wait = std::chrono::milliseconds(link.timeoutMs);
    bool lastRejected = false;
    Clock::time_point firstSend{};
    for (int sends = 0; sends < MAX_SENDS;) {
        if (stopSignal != 0) {
            return RequestOutcome::Stopped;
        }
        trace_bytes(link, '>', frame.data(), frame.size(), -1);
        if (!write_report(frame.data(), frame.size())) {
            return stopSignal != 0 ? RequestOutcome::Stopped : RequestOutcome::Gone;
        }
        const Clock::time_point sent = Clock::now();
        if (sends == 0) {
            firstSend = sent;
        }
        ++sends;
        ++link.outstanding;
        lastRejected = false;
        for (;;) {
            const Received got = receive(link, sent + wait);
            if (got == Received::Stopped) {
                return RequestOutcome::Stopped;
            }
            if (got == Received::Gone) {
                return RequestOutcome::Gone;
            }
            if (got == Received::Timeout) {
                trace_note(link, "no reply within " + std::to_string(link.timeoutMs) + " ms");
                break; // send again; the reply to this send is still owed
            }
            --link.outstanding;
            if (accept(link.reply)) {
                drain(link, sent + (Clock::now() - firstSend) + wait);
                return RequestOutcome::Accepted;
            }
            trace_note(link, "reply rejected");
            lastRejected = true;
            if (link.outstanding == 0) {
                break; // ask again
            }
            // A reply to a later send is still to come and may be right.
        }
    }
    return lastRejected ? RequestOutcome::WrongAnswer : RequestOutcome::NoAnswer;
}
