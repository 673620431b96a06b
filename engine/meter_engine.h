// The meter engine: the rule of one request to the meter, written once for
// every program that talks to it. It has no clock and does no I/O: a
// program tells it what happened (the request was written or not, a report
// came, a wait ran out, the meter is gone) and it answers with what happens
// next. The window drives it from its timer ticks, kx2740 with blocking
// waits; where the two differ on purpose, the difference is in EngineRules.
//
// A reply carries nothing that ties it to one send, so after a resend a late
// reply to the earlier send and the reply to the resend look the same. The
// engine counts the replies owed to sends that were not answered yet: a new
// request first waits for them (each one that comes is dropped), and reports
// that came while nothing was owed are dropped before it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/frames.h"

// How a program counts the sends of one request.
struct EngineRules {
    // Sends of one request that are waited for.
    int waitedSends = 3;
    // Any reply, accepted or not, starts the count over; a rejected reply
    // ends the request (the program's step table asks again).
    bool replyRestartsCount = false;
    // Once the waited sends went unanswered, the request is written once
    // more, and then fails without a wait.
    bool writeAfterLastWait = false;
    // Reports nobody asked for that are dropped before a request's first
    // send, at most: a meter that never stops talking still gets asked.
    int unaskedDropped = 64;
};

// The window: silences are counted, any reply starts the count over, and
// the fourth send is written before the failure. It drops no more unasked
// reports than hidraw keeps per reader (64), so one tick stays short.
inline constexpr EngineRules WINDOW_RULES{3, true, true, 64};
// kx2740: at most three sends, unanswered or answered wrongly; it waits,
// so it drops up to 1024 unasked reports.
inline constexpr EngineRules TOOL_RULES{3, false, false, 1024};

// Which replies answer a request.
enum class AcceptRule {
    LinkCheck,   // a short reply echoing the link check
    RecordCount, // a short reply echoing the count command
    Record,      // a record reply
    ClearMemory, // a short reply echoing the clear command
    AnyReply,    // any report with a length byte other than 0
};
bool reply_accepted(AcceptRule rule, ReplyView reply);

struct Request {
    CommandFrame frame{};
    AcceptRule accept = AcceptRule::AnyReply;
};

Request link_check_request();
Request record_count_request();
Request read_record_request(std::uint16_t index);
Request clear_memory_request();

// What the program does next.
enum class Next {
    Idle,       // no request under way
    AwaitOwed,  // wait for a reply owed to an earlier send; do not send yet
    Send,       // drop what is queued unasked (first send only), then write the frame
    AwaitReply, // wait for the reply to the last send
    Accepted,   // engine.accepted holds the reply
    Rejected,   // a reply came and was not accepted (replyRestartsCount only)
    Failed,     // engine.failure says why
};

enum class Failure {
    None,
    NoAnswer,    // the waited sends got no reply
    WrongAnswer, // the last reply was rejected and no send is left
    WriteFailed, // the request could not be written
    Gone,        // the meter went away
};

struct MeterEngine {
    EngineRules rules;
    Request request;
    Next next = Next::Idle;
    Failure failure = Failure::None;
    // Sends of the current request counted against the limit.
    std::int32_t sends = 0;
    // Replies owed to sends that were not answered yet, across requests.
    std::int32_t owed = 0;
    // The last reply of this request was rejected.
    bool lastRejected = false;
    // True for the first send of a request: queued reports are no answer.
    bool firstSend = true;
    // The accepted reply, a value of its own: nothing a later wait reads
    // changes it.
    ReplyFrame accepted{};
    // Notes for a trace (late reply dropped, reply rejected, ...).
    std::function<void(const std::string&)> note;
};

// A new request. Next::AwaitOwed while replies are owed, else Next::Send.
Next engine_begin(MeterEngine& e, const Request& request);
// The frame was written (or not). Next::AwaitReply, or Next::Failed.
Next engine_sent(MeterEngine& e, bool written);
// A report with a length byte other than 0 came.
Next engine_report(MeterEngine& e, ReplyView reply);
// The wait for an owed reply or for the reply ran out.
Next engine_wait_ended(MeterEngine& e);
// The meter went away during the request.
Next engine_gone(MeterEngine& e);
// The reply was acted on (or the request given up): the engine is idle; the
// replies still owed stay owed.
void engine_done(MeterEngine& e);
// The channel was opened anew or closed: no earlier send will be answered.
void engine_forget(MeterEngine& e);

// Until when the replies still owed to a request are waited for, in any one
// unit of time: the meter took at most `answered - firstSend` to answer one
// of the sends, so it answers the last within as long of it (whatever came
// of the sends between), and one reply wait is allowed on top.
inline std::int64_t owed_replies_due_by(std::int64_t firstSend, std::int64_t lastSend,
                                        std::int64_t answered, std::int64_t replyWait) {
    return lastSend + (answered - firstSend) + replyWait;
}

const char* failure_text(Failure failure);
