// The reader's own request loop: one request at a time, the next one sent as
// soon as the reply to the last has been judged, paced by the meter alone.
// A request is sent at most three times; a reply that does not come within
// the reply wait makes it go out again.
//
// A reply carries nothing that ties it to one send, so after a resend a late
// reply to the earlier send and the reply to the resend look the same. The
// link counts the replies still owed: when a request has been answered and
// replies are still owed for it, they are waited for (and dropped) before
// the next request goes out, for as long as the meter took to answer plus
// one reply wait, counted from the last send. Reports that come while
// nothing is owed are dropped before the next request goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "frames.h"

enum class RequestOutcome {
    Accepted,    // link.reply holds the accepted reply
    NoAnswer,    // three sends, no reply to the last
    WrongAnswer, // three sends, and the last reply was rejected
    Gone,        // the meter could not be written to or read from (unplugged)
    Stopped,     // stopSignal was raised
};

struct MeterLink {
    int timeoutMs = 1000;
    std::FILE* trace = nullptr; // every report sent and received, when set
    std::chrono::steady_clock::time_point traceStart = std::chrono::steady_clock::now();
    int outstanding = 0; // replies owed for sends not answered yet
    ReplyFrame reply{};
};

inline constexpr int MAX_SENDS = 3;

using ReplyCheck = std::function<bool(ReplyView)>;

// Reads and drops whatever input is queued.
void flush_input(MeterLink& link);
RequestOutcome request(MeterLink& link, const CommandFrame& frame, const ReplyCheck& accept);

void trace_note(MeterLink& link, const std::string& text);
