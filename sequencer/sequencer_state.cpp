// Sequencer variables, the reply poll, the send and wait rules shared by
// the three sequences, and device changes.
#include "sequencer_rules.h"

#include <array>

#include "device_ids.h"
#include "excel_export.h"
#include "hid_channel.h"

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

// Replies owed to the sends of one request come as far apart as those sends
// went out: a reply wait and the tick that sent again (12 ticks). The one
// before was seen up to a poll and a tick after it came, so the wait for the
// next one is the reply wait and two ticks (13 ticks; at the meter's pace a
// quarter of a second more than the reply wait).
constexpr int OWED_MARGIN_TICKS = 2;
constexpr int FAST_OWED_MARGIN_MS = 250;

bool owed_wait_over() {
    return waits_in_milliseconds()
               ? clockNowMs - waitStartMs >= fastReplyWaitMs + FAST_OWED_MARGIN_MS
               : waitTicks > 9 + OWED_MARGIN_TICKS;
}

// hidraw keeps at most 64 reports per reader.
constexpr int MAX_UNASKED_REPORTS = 64;

// One tick of waiting for owed replies before a new command; true while the
// command must not go out yet.
bool await_owed_replies(WindowPort& w, const Request& request) {
    if (meterEngine.next != Next::AwaitOwed) {
        if (engine_begin(meterEngine, request) == Next::Send) {
            return false;
        }
        // The reply that ended the last wait was judged already; this
        // tick is the wait's first.
        replyReady = false;
        restart_wait();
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
    if (owed_wait_over()) {
        // Given up on; the command goes out at the next tick.
        engine_wait_ended(meterEngine);
        restart_wait();
        return true;
    }
    waitTicks += 1;
    return true;
}

// Only what is there already: a look that waited would cost every command
// a millisecond, and the reply judged before it came a tick or a look ago.
void drop_unasked_reports() {
    std::array<std::uint8_t, REPORT_SIZE> scratch{};
    for (int i = 0; i < MAX_UNASKED_REPORTS && wait_report(scratch, 0) != 0; ++i) {
        scratch.fill(0);
    }
}

} // namespace

void Rev_TimerTimer(WindowPort& w) {
    replyBuffer.fill(0);
    const std::uint8_t n = poll_report(replyBuffer);
    if (n != 0) {
        replyReady = true;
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
    if (engine_sent(meterEngine, written) == Next::AwaitReply) {
        step = next;
        w.set_timer(SeqTimer::Rev_Timer, true);
    } else {
        step = failStep;
    }
    restart_wait();
    replyReady = false;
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
    // A read or a clear ends here, through its failure step: nothing it
    // could still send would reach the meter. A read whose workbook is being
    // started or shown ends (or finishes) when that job is done.
    const bool endRead = readRunning && readStep != 4 && readStep != 9;
    const bool endClear = clearRunning;
    if (endRead) {
        readStep = READ_FAILURE_STEP;
    }
    if (endClear) {
        clearStep = CLEAR_FAILURE_STEP;
    }
    w.show_message("DisConnect OK!!!");
    if (endRead && readRunning && readStep == READ_FAILURE_STEP) {
        ReadRecordTimerTimer(w);
    }
    if (endClear && clearRunning && clearStep == CLEAR_FAILURE_STEP) {
        Delete_TimerTimer(w);
    }
}

void device_change_if_channel_failed(WindowPort& w) {
    if (isConnected && take_channel_fault()) {
        device_change(w);
    }
}

void reset_sequencer() {
    isConnected = false;
    connectStep = 0;
    engine_done(meterEngine);
    engine_forget(meterEngine);
    meterEngine.accepted.fill(0);
    waitTicks = 0;
    replyReady = false;
    replyBuffer.fill(0);
    readStep = 0;
    recordTotal = 0;
    recordIndex = 0;
    workbookOpen = false;
    clearStep = 0;
    readRunning = false;
    clearRunning = false;
    fastRead = false;
    fastReplyWaitMs = 1000;
    clockNowMs = 0;
    waitStartMs = 0;
    readFinishedSinceConnect = false;
    connectFailureShown = false;
    deviceIds = {kDeviceVendorId, kDeviceProductId};
    reset_export();
}

void forget_owed_replies() {
    engine_forget(meterEngine);
}
