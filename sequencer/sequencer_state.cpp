// Sequencer variables, the reply poll, the send and wait rules shared by
// the three sequences, and device changes (each sequence's own reaction
// through the hook it sets).
#include "sequencer/sequencer_rules.h"

#include <array>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "sequencer/read_thread.h"

bool isConnected = false;
std::uint8_t connectStep = 0;
MeterEngine meterEngine = [] {
    MeterEngine e;
    e.rules = WINDOW_RULES;
    return e;
}();
std::int32_t& sendCount = meterEngine.sends;
std::uint8_t waitTicks = 0;
bool replyReady = false;
ReplyFrame replyBuffer = {};

std::uint8_t readStep = 0;
std::int32_t recordTotal = 0;
std::int32_t recordIndex = 0;
bool workbookOpen = false;

std::uint8_t clearStep = 0;

bool connectFailureShown = false;

namespace {
UsbId deviceIds{kDeviceVendorId, kDeviceProductId};
// The read's and the clear's reactions, once each.
std::array<MeterGoneReaction, 2> goneReactions{};
} // namespace

void set_device_ids(UsbId id) {
    deviceIds = id;
}

UsbId device_ids() {
    return deviceIds;
}

std::int64_t clockNowMs = 0;

namespace {

bool fastRead = false;
int fastReplyWaitMs = 1000;
std::int64_t waitStartMs = 0;

// The wait rule's bound: 11 ticks of the sequence's timer, or at the
// meter's pace the reply wait in milliseconds.
bool wait_over() {
    return waits_in_milliseconds() ? clockNowMs - waitStartMs >= fastReplyWaitMs : waitTicks > 9;
}

// The last request's sends on the window's clock, the reply wait of the
// sequence that sent it, and when a reply to it came (if one did).
std::int64_t firstSendMs = 0;
std::int64_t lastSendMs = 0;
std::int64_t sendReplyWaitMs = 0;
bool lastRequestAnswered = false;
std::int64_t answeredMs = 0;
// Until when the replies it still owes are waited for.
std::int64_t owedUntilMs = 0;
// Handed over by the read's thread for the next request.
bool owedDueHanded = false;
std::int64_t handedOwedDueMs = 0;

// The wait rule's bound in milliseconds for the read or the clear.
std::int64_t reply_wait_ms() {
    if (waits_in_milliseconds()) {
        return fastReplyWaitMs;
    }
    return std::int64_t{WAIT_RULE_TICKS} * (readRunning ? READ_RECORD_TIMER_MS : DELETE_TIMER_MS);
}

// One tick of waiting for owed replies before a new command; true while the
// command must not go out yet.
bool await_owed_replies(WindowPort& w, const Request& request) {
    if (meterEngine.next != Next::AwaitOwed) {
        if (engine_begin(meterEngine, request) == Next::Send) {
            return false;
        }
        // The reply that ended the last wait was judged already; this
        // tick is the wait's first. A request that got no reply at all
        // tells nothing of the meter's delay: one reply wait.
        replyReady = false;
        restart_wait();
        owedUntilMs = owed_replies_due_ms();
        owedDueHanded = false;
        w.set_timer(SeqTimer::Rev_Timer, true);
    }
    if (replyReady) {
        // An owed reply: the poll handed it to the engine, which dropped it.
        replyReady = false;
        restart_wait();
        if (meterEngine.next == Next::Send) {
            return false;
        }
        w.set_timer(SeqTimer::Rev_Timer, true);
        return true;
    }
    if (clockNowMs >= owedUntilMs) {
        // Given up on; the command goes out at the next tick.
        engine_wait_ended(meterEngine);
        restart_wait();
        return true;
    }
    return true;
}

// Only what is there already: a look that waited would cost every command
// a millisecond, and the reply judged before it came a tick or a look ago.
void drop_unasked_reports() {
    std::array<std::uint8_t, REPORT_SIZE> scratch{};
    for (int i = 0; i < meterEngine.rules.unaskedDropped && wait_report(scratch, 0) != 0; ++i) {
        scratch.fill(0);
    }
}

} // namespace

std::int64_t owed_replies_due_ms() {
    if (owedDueHanded) {
        return handedOwedDueMs;
    }
    return lastRequestAnswered
               ? owed_replies_due_by(firstSendMs, lastSendMs, answeredMs, sendReplyWaitMs)
               : clockNowMs + sendReplyWaitMs;
}

void set_owed_replies_due_ms(std::int64_t ms) {
    owedDueHanded = true;
    handedOwedDueMs = ms;
}

int fast_reply_wait_ms() {
    return fastReplyWaitMs;
}

void Rev_TimerTimer(WindowPort& w) {
    if (read_thread_running()) {
        return; // the channel is the read's thread's
    }
    replyBuffer.fill(0);
    const std::uint8_t n = poll_report(replyBuffer);
    if (n != 0) {
        replyReady = true;
        if (meterEngine.next == Next::AwaitReply) {
            lastRequestAnswered = true;
            answeredMs = w.now_ms();
        }
        engine_report(meterEngine, replyBuffer);
        w.set_timer(SeqTimer::Rev_Timer, false);
    }
    device_change_if_channel_failed(w);
}

void send_command(WindowPort& w, const Request& request, std::uint8_t& step, std::uint8_t next,
                  std::uint8_t failStep) {
    if (sendCount == 0) {
        if (await_owed_replies(w, request)) {
            return;
        }
        drop_unasked_reports();
    }
    const bool written = write_report(request.frame.data(), request.frame.size());
    note_sent(reply_wait_ms());
    if (engine_sent(meterEngine, written) == Next::AwaitReply) {
        step = next;
        w.set_timer(SeqTimer::Rev_Timer, true);
    } else {
        step = failStep;
    }
    restart_wait();
    replyReady = false;
}

void note_sent(std::int64_t replyWaitMs) {
    owedDueHanded = false;
    if (sendCount == 0) {
        firstSendMs = clockNowMs;
        lastRequestAnswered = false;
    }
    lastSendMs = clockNowMs;
    sendReplyWaitMs = replyWaitMs;
}

bool reply_waiting(std::uint8_t& step, std::uint8_t resendStep) {
    if (replyReady) {
        return true;
    }
    if (wait_over()) {
        step = resendStep;
        engine_wait_ended(meterEngine);
    } else {
        waitTicks += 1;
    }
    return false;
}

bool reply_was_accepted() {
    return meterEngine.next == Next::Accepted;
}

const ReplyFrame& accepted_reply() {
    return meterEngine.accepted;
}

void reply_judged() {
    restart_wait();
    engine_done(meterEngine);
}

void restart_wait() {
    waitTicks = 0;
    waitStartMs = clockNowMs;
}

bool waits_in_milliseconds() {
    return fastRead && readRunning;
}

void set_fast_read(bool fast, int replyWaitMs) {
    fastRead = fast;
    fastReplyWaitMs = replyWaitMs;
}

bool fast_read() {
    return fastRead;
}

void device_change(WindowPort& w) {
    if (!isConnected) {
        return;
    }
    // During a read at the meter's pace its thread has the channel and
    // looks itself; the read's step acts on what it finds.
    if (read_thread_ask_presence()) {
        return;
    }
    // Only the meter going away ends the connection; another device
    // arriving or leaving does not concern it.
    if (opened_device_present()) {
        return;
    }
    close_device();
    forget_owed_replies();
    w.set_enabled(Control::Connect_btn, true);
    w.set_enabled(Control::unit_Combo, false);
    w.set_enabled(Control::Read_btn, false);
    isConnected = false;
    readFinishedSinceConnect = false;
    w.set_enabled(Control::ClearMemory, false);
    w.set_connect_caption("Connect");
    w.set_status_detail("", {}); // the last read's count is of a meter no longer connected
    // A read or a clear ends here, through its failure step: nothing it
    // could still send would reach the meter.
    std::array<bool, goneReactions.size()> stopped{};
    for (std::size_t i = 0; i < goneReactions.size(); ++i) {
        const MeterGoneReaction& r = goneReactions[i];
        stopped[i] = r.running != nullptr && *r.running && !(r.waitsOnJob && r.waitsOnJob());
        if (stopped[i]) {
            *r.step = r.failureStep;
        }
    }
    w.show_message("DisConnect OK!!!");
    for (std::size_t i = 0; i < goneReactions.size(); ++i) {
        const MeterGoneReaction& r = goneReactions[i];
        if (stopped[i] && *r.running && *r.step == r.failureStep) {
            r.handler(w);
        }
    }
}

void on_meter_gone(MeterGoneReaction reaction) {
    for (MeterGoneReaction& slot : goneReactions) {
        if (slot.running == reaction.running || slot.running == nullptr) {
            slot = reaction;
            return;
        }
    }
}

void device_change_if_channel_failed(WindowPort& w) {
    if (isConnected && take_channel_fault()) {
        device_change(w);
    }
}

void reset_shared_rules() {
    isConnected = false;
    connectStep = 0;
    engine_done(meterEngine);
    engine_forget(meterEngine);
    meterEngine.accepted.fill(0);
    waitTicks = 0;
    replyReady = false;
    replyBuffer.fill(0);
    fastRead = false;
    fastReplyWaitMs = 1000;
    clockNowMs = 0;
    waitStartMs = 0;
    firstSendMs = 0;
    lastSendMs = 0;
    sendReplyWaitMs = 0;
    lastRequestAnswered = false;
    answeredMs = 0;
    owedUntilMs = 0;
    owedDueHanded = false;
    handedOwedDueMs = 0;
    connectFailureShown = false;
    deviceIds = {kDeviceVendorId, kDeviceProductId};
}

void forget_owed_replies() {
    engine_forget(meterEngine);
}
