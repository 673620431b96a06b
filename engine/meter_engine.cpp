/*
 * Implements the per-request state machine declared in the header. engine_begin resets the counts
 * for a new request; the program then reports each write (engine_sent), each non-empty report
 * (engine_report), each timed-out wait (engine_wait_ended) and a lost meter (engine_gone), and
 * each of these returns the Next step that is also kept in e.next. The owed counter links
 * successive requests: each successful write adds one, each report takes one off, and only an
 * ended wait for owed replies or engine_forget clears it. Failures go through fail(), which
 * records the reason and sets Next::Failed.
 */
#include "engine/meter_engine.h"

namespace {

void note(MeterEngine& e, const std::string& text) {
    // The note callback is optional; calling an empty std::function would throw, hence the check.
    if (e.note) {
        e.note(text);
    }
}

Next fail(MeterEngine& e, Failure why) {
    e.failure = why;
    e.next = Next::Failed;
    return e.next;
}

// Whether another send of the request is allowed after a wait or a rejection.
Next send_again(MeterEngine& e) {
    // With waitedSends 3 and writeAfterLastWait off, a third unanswered send leaves sends at 3 and
    // the request fails. With it on, Send is returned; engine_sent then counts a fourth send,
    // finds 4 > 3 and fails with NoAnswer without waiting.
    if (e.rules.writeAfterLastWait || e.sends < e.rules.waitedSends) {
        e.next = Next::Send;
        return e.next;
    }
    // The failure kind tells whether the last reply of this request was rejected (WrongAnswer) or
    // no reply came (NoAnswer).
    return fail(e, e.lastRejected ? Failure::WrongAnswer : Failure::NoAnswer);
}

} // namespace

bool reply_accepted(AcceptRule rule, ReplyView reply) {
    switch (rule) {
    case AcceptRule::LinkCheck:
        return is_short_reply(reply, CMD_LINK_CHECK);
    case AcceptRule::RecordCount:
        return is_short_reply(reply, CMD_RECORD_COUNT);
    case AcceptRule::Record:
        return is_record_reply(reply);
    case AcceptRule::ClearMemory:
        return is_short_reply(reply, CMD_CLEAR_MEMORY);
    case AcceptRule::AnyReply:
        return true;
    }
    return false;
}

Request link_check_request() {
    return {link_check_frame(), AcceptRule::LinkCheck};
}
Request record_count_request() {
    return {record_count_frame(), AcceptRule::RecordCount};
}
Request read_record_request(std::uint16_t index) {
    return {read_record_frame(index), AcceptRule::Record};
}
Request clear_memory_request() {
    return {clear_memory_frame(), AcceptRule::ClearMemory};
}

Next engine_begin(MeterEngine& e, const Request& request) {
    e.request = request;
    e.sends = 0;
    e.failure = Failure::None;
    e.lastRejected = false;
    e.firstSend = true;
    // A request does not send while replies to earlier sends are owed, because such a late reply
    // would look like its answer.
    e.next = e.owed > 0 ? Next::AwaitOwed : Next::Send;
    return e.next;
}

Next engine_sent(MeterEngine& e, bool written) {
    // The count rises even for a failed write, and clearing firstSend means a resend no longer
    // drops queued reports.
    e.sends += 1;
    e.firstSend = false;
    if (!written) {
        return fail(e, Failure::WriteFailed);
    }
    // Only a frame that was written is owed a reply.
    e.owed += 1;
    e.lastRejected = false;
    if (e.sends > e.rules.waitedSends) {
        // The write after the last wait: not waited for.
        return fail(e, Failure::NoAnswer);
    }
    e.next = Next::AwaitReply;
    return e.next;
}

Next engine_report(MeterEngine& e, ReplyView reply) {
    // Every report pays off one owed reply, whatever the state; with nothing owed the count stays
    // at zero instead of going negative.
    if (e.owed > 0) {
        e.owed -= 1;
    }
    switch (e.next) {
    case Next::AwaitOwed:
        note(e, "late reply dropped");
        // The engine stays in AwaitOwed until the last owed reply comes: with owed 2, the first
        // report leaves 1 and the second leaves 0 and returns Send.
        if (e.owed == 0) {
            e.next = Next::Send;
        }
        return e.next;
    case Next::AwaitReply:
        if (reply_accepted(e.request.accept, reply)) {
            // Zero-filled first, so bytes beyond reply.size() hold zero and not the bytes of an
            // earlier accepted reply.
            e.accepted = ReplyFrame{};
            for (std::size_t i = 0; i < reply.size(); ++i) {
                e.accepted[i] = reply[i];
            }
            e.next = Next::Accepted;
            return e.next;
        }
        note(e, "reply rejected");
        e.lastRejected = true;
        // A rejected reply restarts the count and hands the decision back to the program as
        // Rejected instead of resending.
        if (e.rules.replyRestartsCount) {
            e.sends = 0;
            e.next = Next::Rejected;
            return e.next;
        }
        // owed was already lowered above; a value still above zero keeps the engine in AwaitReply.
        if (e.owed > 0) {
            // A reply to a later send is still to come and may be right.
            return e.next;
        }
        return send_again(e);
    default:
        // Nobody waits for it: a late reply, or one nobody asked for.
        return e.next;
    }
}

Next engine_wait_ended(MeterEngine& e) {
    switch (e.next) {
    case Next::AwaitOwed:
        // Given up on; whatever comes later is unasked for.
        e.owed = 0;
        e.next = Next::Send;
        return e.next;
    case Next::AwaitReply:
        // The reply to this send stays owed.
        note(e, "no reply in time");
        // owed is not lowered here, so the next request still waits for this reply should it come
        // late.
        return send_again(e);
    default:
        return e.next;
    }
}

Next engine_gone(MeterEngine& e) {
    return fail(e, Failure::Gone);
}

void engine_done(MeterEngine& e) {
    e.next = Next::Idle;
    // owed is left alone so that the next engine_begin waits for replies still on their way.
    e.sends = 0;
}

void engine_forget(MeterEngine& e) {
    e.owed = 0;
    // Only AwaitOwed changes, since nothing is left to wait for; every other state, AwaitReply
    // included, stays as it is.
    if (e.next == Next::AwaitOwed) {
        e.next = Next::Send;
    }
}

// The text after the switch is reached only for a value outside the enum.
const char* failure_text(Failure failure) {
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::NoAnswer:
        return "no answer";
    case Failure::WrongAnswer:
        return "wrong answer";
    case Failure::WriteFailed:
        return "write failed";
    case Failure::Gone:
        return "gone";
    }
    return "?";
}
