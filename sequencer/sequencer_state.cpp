// Sequencer variables, the reply poll, the send and wait rules shared by
// the three sequences, and device changes.
#include "sequencer_rules.h"

#include "device_ids.h"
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

void Rev_TimerTimer(WindowPort& w) {
    replyBuffer.fill(0);
    const std::uint8_t n = poll_report(replyBuffer);
    if (n != 0) {
        replyReady = true;
        w.set_timer(SeqTimer::Rev_Timer, false);
    }
}

void send_command(WindowPort& w, const CommandFrame& frame, std::uint8_t& step, std::uint8_t next,
                  std::uint8_t failStep) {
    const bool written = write_report(frame.data(), frame.size());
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
}
