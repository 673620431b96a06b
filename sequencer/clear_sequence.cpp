// Erasing the meter's memory.
#include "sequencer/read_history.h"
#include "sequencer/sequencer_rules.h"

bool clearRunning = false;
bool readFinishedSinceConnect = false;

namespace {

// Every variable and control is set before the message box shows: the box
// runs a nested event loop in which the other timers go on ticking.
void clear_success(WindowPort& w) {
    w.set_timer(SeqTimer::Delete_Timer, false);
    clearRunning = false;
    replyReady = false;
    waitTicks = 0;
    sendCount = 0;
    clearStep = 0;
    // The window asks no count before a clear: the erased records are known
    // only from a complete read of this connection.
    clear_in_history(readFinishedSinceConnect);
    w.set_status_text("Clear OK");
    w.set_enabled(Control::Connect_btn, true);
    w.set_enabled(Control::Read_btn, true);
    w.set_enabled(Control::unit_Combo, true);
    w.set_enabled(Control::ClearMemory, true);
    w.show_message("Clear OK!!!");
}

// The controls stay disabled: only the meter going away (a device change)
// gives the connect button back.
void clear_failure(WindowPort& w) {
    replyReady = false;
    waitTicks = 0;
    sendCount = 0;
    clearStep = 0;
    w.set_timer(SeqTimer::Delete_Timer, false);
    clearRunning = false;
    w.show_message("Clear Fail!!!");
}

} // namespace

void ClearMemoryClick(WindowPort& w) {
    if (!isConnected) {
        return;
    }
    on_meter_gone({&clearRunning, &clearStep, CLEAR_FAILURE_STEP, Delete_TimerTimer, nullptr});
    if (!readFinishedSinceConnect) {
        // Timers tick while the question is open: the meter may go away
        // before it is answered.
        if (!w.ask_erase(CLEAR_QUESTION) || !isConnected) {
            return;
        }
    }
    w.set_timer(SeqTimer::Delete_Timer, true);
    clearRunning = true;
    // The last read's count would not be true of the memory any more.
    w.set_status_detail("", {});
    w.set_enabled(Control::Connect_btn, false);
    w.set_enabled(Control::Read_btn, false);
    w.set_enabled(Control::unit_Combo, false);
    sendCount = 0;
    w.set_enabled(Control::ClearMemory, false);
}

void Delete_TimerTimer(WindowPort& w) {
    clockNowMs = w.now_ms();
    switch (clearStep) {
    case 0:
        send_command(w, link_check_request(), clearStep, 1, CLEAR_FAILURE_STEP);
        w.set_status_text("");
        break;
    case 1:
        if (reply_waiting(clearStep, 0)) {
            clearStep = reply_was_accepted() ? 2 : 0;
            reply_judged();
        }
        break;
    case 2:
        send_command(w, clear_memory_request(), clearStep, 3, CLEAR_FAILURE_STEP);
        w.set_status_text("Clear");
        break;
    case 3:
        if (reply_waiting(clearStep, 2)) {
            if (reply_was_accepted()) {
                reply_judged();
                clear_success(w);
            } else {
                clearStep = 2;
                reply_judged();
            }
        }
        break;
    case CLEAR_FAILURE_STEP:
        clear_failure(w);
        break;
    default:
        clearStep = CLEAR_FAILURE_STEP;
        break;
    }
    device_change_if_channel_failed(w);
}
