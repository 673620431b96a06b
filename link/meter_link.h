// The blocking driver of the meter engine: one request at a time, the next
// one sent as soon as the reply to the last has been judged, paced by the
// meter alone, with blocking waits of at most the reply wait. kx2740 runs it
// with its rules; the window's read at the meter's pace runs it with the
// window's on a thread of its own. The rule itself (sends, replies owed,
// what is accepted) is the engine's.
//
// Replies still owed when a request has been answered are waited for (and
// dropped) before the next request goes out, for as long as the meter took
// to answer plus one reply wait, counted from the last send.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/meter_engine.h"
#include "protocol/frames.h"

enum class RequestOutcome {
    Accepted,    // the result's reply is the accepted one
    NoAnswer,    // three sends, no reply to the last
    WrongAnswer, // three sends, and the last reply was rejected
    Gone,        // the meter could not be written to or read from (unplugged)
    Stopped,     // the link's stop was asked for
};

struct RequestResult {
    RequestOutcome outcome = RequestOutcome::NoAnswer;
    ReplyFrame reply{}; // the accepted reply, a copy of its own
};

// Microseconds on a steady clock; tests put a virtual clock here.
using MicrosecondClock = std::function<std::int64_t()>;
std::int64_t steady_microseconds();

struct MeterLink {
    int timeoutMs = 1000;
    MeterEngine engine = [] {
        MeterEngine e;
        e.rules = TOOL_RULES;
        return e;
    }();
    MicrosecondClock now = steady_microseconds;
    // Until when replies owed to the last request are waited for.
    std::int64_t drainUntilUs = 0;
    // Asked before every send and after every wait; true ends the request
    // with RequestOutcome::Stopped. Empty: never.
    std::function<bool()> stopped;
    // The longest single wait for a report, so that a stop is seen that
    // soon; 0: one wait to the deadline.
    int longestWaitMs = 0;
};

inline constexpr int MAX_SENDS = TOOL_RULES.waitedSends;

// Reads and drops whatever input is queued; nothing is owed afterwards.
void flush_input(MeterLink& link);
RequestResult request(MeterLink& link, const Request& req);
