// Connecting to the meter, and disconnecting on request.
#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "sequencer/sequencer_rules.h"

std::string no_meter_status(UsbId id) {
    return "No meter " + format_usb_id(id) + ": kx2740 config meter.id VVVV:PPPP, man kx2740";
}

std::string access_denied_status(UsbId id) {
    const bool builds = id == UsbId{kDeviceVendorId, kDeviceProductId};
    // As short as the status field's room: with other IDs, no room for more.
    return builds ? std::string("Access denied: sudo kx2740 udev-rule --install (man kx2740)")
                  : "Access denied: sudo kx2740 --id " + format_usb_id(id) + " udev-rule --install";
}

namespace {

// Every variable and control is set before the message box shows: the box
// runs a nested event loop in which the other timers go on ticking.
void connect_failure(WindowPort& w) {
    w.set_timer(SeqTimer::Connect_Timer, false);
    w.set_connect_caption("Connect");
    w.set_enabled(Control::unit_Combo, false);
    w.set_enabled(Control::Read_btn, false);
    engine_done(meterEngine);
    connectStep = 0;
    switch (last_open_problem()) {
    case OpenProblem::NotFound:
        w.set_status_text(no_meter_status(device_ids()));
        break;
    case OpenProblem::AccessDenied:
        w.set_status_text(access_denied_status(device_ids()));
        break;
    case OpenProblem::OpenFailed:
        w.set_status_text(OPEN_FAILED_STATUS);
        break;
    case OpenProblem::None: // opened, but the link checks went unanswered
        w.set_status_text(NO_ANSWER_STATUS);
        break;
    }
    connectFailureShown = true;
    w.show_message("Connect Fail!!!");
}

void connect_success(WindowPort& w) {
    w.set_timer(SeqTimer::Connect_Timer, false);
    w.set_connect_caption("Disonnect");
    connectStep = 0;
    isConnected = true;
    readFinishedSinceConnect = false;
    waitTicks = 0;
    engine_done(meterEngine);
    w.set_enabled(Control::unit_Combo, true);
    w.set_enabled(Control::Read_btn, true);
    w.set_enabled(Control::ClearMemory, true);
    if (connectFailureShown) {
        w.set_status_text("");
        connectFailureShown = false;
    }
    w.show_message("Connect OK!!!");
}

} // namespace

void Connect_btnClick(WindowPort& w) {
    if (!isConnected) {
        w.set_timer(SeqTimer::Connect_Timer, true);
        return;
    }
    close_device();
    forget_owed_replies();
    w.set_connect_caption("Connect");
    isConnected = false;
    readFinishedSinceConnect = false;
    w.set_status_detail("", {}); // the last read's count is of a meter no longer connected
    w.set_enabled(Control::unit_Combo, false);
    w.set_enabled(Control::Read_btn, false);
    w.show_message("DisConnect OK!!!");
}

void Connect_TimerTimer(WindowPort& w) {
    clockNowMs = w.now_ms();
    switch (connectStep) {
    case 0:
        if (open_device(device_ids().vendor, device_ids().product)) {
            forget_owed_replies();
            connectStep = 1;
            sendCount = 0;
        } else {
            connect_failure(w);
        }
        break;
    case 1: {
        // Only a reply to this link check may count as the answer.
        // The stored frame goes out as it is; any report answers it.
        replyReady = false;
        if (sendCount == 0) {
            engine_begin(meterEngine, {LINK_CHECK_FRAME, AcceptRule::AnyReply});
        }
        const bool written = write_report(LINK_CHECK_FRAME.data(), LINK_CHECK_FRAME.size());
        note_sent(std::int64_t{WAIT_RULE_TICKS} * CONNECT_TIMER_MS);
        waitTicks = 0;
        if (engine_sent(meterEngine, written) == Next::AwaitReply) {
            connectStep = 2;
            w.set_timer(SeqTimer::Rev_Timer, true);
        } else {
            connect_failure(w);
        }
        break;
    }
    case 2:
        if (replyReady) {
            connect_success(w);
        } else if (waitTicks > 9) {
            connectStep = 1;
            engine_wait_ended(meterEngine);
        } else {
            waitTicks += 1;
        }
        break;
    default:
        connectStep = 0;
        break;
    }
    device_change_if_channel_failed(w);
}
