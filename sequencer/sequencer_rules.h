// The send and wait rules that the read and clear sequences share.
#pragma once

// Private to sequencer/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_SEQUENCER) && !defined(KX_WHITE_BOX)
#error "sequencer/sequencer_rules.h is private to sequencer/"
#endif

#include "engine/meter_engine.h"
#include "sequencer/sequencer.h"

// The request rule behind the three sequences, with the window's rules.
extern MeterEngine meterEngine;

// Writes the frame; on success with attempts left the step becomes `next`
// and the reply poll runs, otherwise the step becomes `failStep`. Either way
// the attempt is counted and the wait starts over.
//
// A new command (not a resend) first waits for the replies still owed to
// earlier sends: a reply carries no index, so a late reply to a resent
// request must not be taken for the next one. Each owed reply that comes is
// consumed; once none is owed the command goes out at once. The last one
// is waited for until as long after the last send as the meter took to
// answer since the first, plus a reply wait; then the command goes out at
// the next tick. Reports that came while nothing was owed are consumed
// unseen before it is written. A meter that answers every send in time owes
// nothing and sees no delay.
void send_command(WindowPort& w, const Request& request, std::uint8_t& step, std::uint8_t next,
                  std::uint8_t failStep);

// A reply is waited for during 11 ticks of the sequence's timer.
inline constexpr int WAIT_RULE_TICKS = 11;

// The current request was just written, by a sequence whose reply wait is
// `replyWaitMs`: the wait for the replies it will still owe starts from its
// sends (on clockNowMs). Call before engine_sent().
void note_sent(std::int64_t replyWaitMs);

// One tick of waiting. True when a reply is in replyBuffer: the caller
// judges it and then calls reply_judged(). Otherwise, after 11 ticks
// without a reply the step goes back to `resendStep`.
bool reply_waiting(std::uint8_t& step, std::uint8_t resendStep);
// The request's accept rule took the reply that came; accepted_reply() is
// that reply, kept apart from replyBuffer.
bool reply_was_accepted();
const ReplyFrame& accepted_reply();
void reply_judged();
// The channel was opened anew or closed: no earlier send will be answered.
void forget_owed_replies();
// The shared rules' state back to program start (reset_sequencer()).
void reset_shared_rules();

// A failed write or read on the channel most likely means the meter went
// away without a device-change notification: every timer handler ends with
// this, so that it is treated like one.
void device_change_if_channel_failed(WindowPort& w);

// How a sequence ends when the meter goes away while it runs, set by the
// sequence when it starts (the shared rules know no sequence): its step
// becomes its failure step, unless `waitsOnJob` says it must first see a
// job to its end; after the message box, its timer handler runs that step
// if it is still due.
struct MeterGoneReaction {
    const bool* running = nullptr;
    std::uint8_t* step = nullptr;
    std::uint8_t failureStep = 0;
    void (*handler)(WindowPort& w) = nullptr;
    bool (*waitsOnJob)() = nullptr;
};
void on_meter_gone(MeterGoneReaction reaction);

// The status bar tells why the last connect failed, until a connect
// succeeds.
extern bool connectFailureShown;

// A read or a clear is under way (its click started it, its end or failure
// step has not run yet).
extern bool readRunning;
extern bool clearRunning;
inline constexpr std::uint8_t READ_FAILURE_STEP = 10;
// A Stop was taken: the read waits here for its workbook to be shown.
inline constexpr std::uint8_t READ_STOP_STEP = 12;
// Forgets a Stop that was asked (reset_sequencer).
void reset_read_stop();
inline constexpr std::uint8_t CLEAR_FAILURE_STEP = 4;

// The read runs at the meter's pace: waits are bounded in milliseconds of
// the window's clock (waitStartMs, clockNowMs) instead of in ticks. Every
// sequence's timer handler sets clockNowMs first.
bool waits_in_milliseconds();
extern std::int64_t clockNowMs;
// The wait starts over (waitTicks = 0, and its start in milliseconds).
void restart_wait();

// The reply wait of a read at the meter's pace, in milliseconds.
int fast_reply_wait_ms();
// Until when (on clockNowMs) the replies owed now would be waited for
// before a new request goes out.
std::int64_t owed_replies_due_ms();
// The read's thread hands the replies it still owes back with until when
// they are waited for.
void set_owed_replies_due_ms(std::int64_t ms);
