// Sequencer variables, the reply poll, the send and wait rules shared by
// the three sequences, and device changes.
#include "sequencer_rules.h"

#include <array>

#include "device_ids.h"
#include "excel_export.h"
#include "hid_channel.h"

bool isConnected = false;
std::uint8_t connectStep = 0;
std::int32_t sendCount = 0;
std::uint8_t waitTicks = 0;
bool replyReady = false;
ReplyFrame replyBuffer = {};

std::uint8_t readStep = 0;
std::int32_t recordTotal = 0;
std::int32_t recordIndex = 0;
bool workbookOpen = false;

std::uint8_t clearStep = 0;

bool accessDeniedShown = false;

namespace {
UsbId deviceIds{kDeviceVendorId, kDeviceProductId};
} // namespace

void set_device_ids(UsbId id) {
    deviceIds = id;
}

UsbId device_ids() {
    return deviceIds;
}

std::int32_t repliesOwed = 0;

namespace {

// True while a new command waits for replies owed to earlier sends.
bool awaitingOwed = false;

// hidraw keeps at most 64 reports per reader.
constexpr int MAX_UNASKED_REPORTS = 64;

// One tick of waiting for owed replies before a new command; true while the
// command must not go out yet.
bool await_owed_replies(WindowPort& w) {
    if (repliesOwed == 0 && !awaitingOwed) {
        return false;
    }
    if (!awaitingOwed) {
        // The reply that ended the last wait was judged already.
        awaitingOwed = true;
        replyReady = false;
        waitTicks = 0;
        w.set_timer(SeqTimer::Rev_Timer, true);
    }
    if (replyReady) {
        // An owed reply: consumed without effect.
        replyReady = false;
        waitTicks = 0;
        if (repliesOwed == 0) {
            awaitingOwed = false;
            return false;
        }
        w.set_timer(SeqTimer::Rev_Timer, true);
        return true;
    }
    if (waitTicks > 9) {
        // Given up on; whatever comes later is unasked for.
        repliesOwed = 0;
        awaitingOwed = false;
        waitTicks = 0;
        return true;
    }
    waitTicks += 1;
    return true;
}

void consume_unasked_reports() {
    std::array<std::uint8_t, REPORT_SIZE> scratch{};
    for (int i = 0; i < MAX_UNASKED_REPORTS && poll_report(scratch) != 0; ++i) {
        scratch.fill(0);
    }
}

} // namespace

void note_command_sent() {
    repliesOwed += 1;
}

void Rev_TimerTimer(WindowPort& w) {
    replyBuffer.fill(0);
    const std::uint8_t n = poll_report(replyBuffer);
    if (n != 0) {
        replyReady = true;
        if (repliesOwed > 0) {
            repliesOwed -= 1;
        }
        w.set_timer(SeqTimer::Rev_Timer, false);
    }
    device_change_if_channel_failed(w);
}

void send_command(WindowPort& w, const CommandFrame& frame, std::uint8_t& step, std::uint8_t next,
                  std::uint8_t failStep) {
    if (sendCount == 0) {
        if (await_owed_replies(w)) {
            return;
        }
        consume_unasked_reports();
    }
    const bool written = write_report(frame.data(), frame.size());
    if (written) {
        note_command_sent();
    }
    if (written && sendCount <= 2) {
        step = next;
        w.set_timer(SeqTimer::Rev_Timer, true);
    } else {
        step = failStep;
    }
    sendCount += 1;
    waitTicks = 0;
    replyReady = false;
}

bool reply_waiting(std::uint8_t& step, std::uint8_t resendStep) {
    if (replyReady) {
        return true;
    }
    if (waitTicks > 9) {
        step = resendStep;
    } else {
        waitTicks += 1;
    }
    return false;
}

void reply_judged() {
    waitTicks = 0;
    sendCount = 0;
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
    w.set_enabled(Control::ClearMemory, false);
    w.set_connect_caption("Connect");
    w.show_message("DisConnect OK!!!");
}

void device_change_if_channel_failed(WindowPort& w) {
    if (isConnected && take_channel_fault()) {
        device_change(w);
    }
}

void reset_sequencer() {
    isConnected = false;
    connectStep = 0;
    sendCount = 0;
    waitTicks = 0;
    replyReady = false;
    replyBuffer.fill(0);
    readStep = 0;
    recordTotal = 0;
    recordIndex = 0;
    workbookOpen = false;
    clearStep = 0;
    accessDeniedShown = false;
    deviceIds = {kDeviceVendorId, kDeviceProductId};
    reset_export();
    forget_owed_replies();
}

void forget_owed_replies() {
    repliesOwed = 0;
    awaitingOwed = false;
}
