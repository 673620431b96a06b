// Reading every stored record into a new workbook.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "export/excel_export.h"
#include "output/archive_sink.h"
#include "output/record_sink.h"
#include "sequencer/read_history.h"
#include "sequencer/read_thread.h"
#include "sequencer/sequencer_rules.h"

bool readRunning = false;

namespace {

// Stop was pressed during this read; taken at the read's next tick.
bool readStopAsked = false;

// A stop of the history or the archive for want of room is held this long
// for the other's, which its writer finds up to a commit later, so that one
// full disk is told once.
constexpr std::int64_t SAME_CAUSE_HOLD_MS = 1500;

// At the meter's pace the read timer ticks every millisecond, and one tick
// goes on with the steps for up to 20 ms while replies are there.
constexpr int FAST_READ_TICK_MS = 1;
constexpr std::int64_t FAST_READ_SLICE_MS = 20;
// A meter whose replies are always there at once (answered wrongly, say)
// must not keep one handler going on a clock that only moves between
// handlers: a slice takes at most this many steps.
constexpr int FAST_READ_SLICE_STEPS = 32;

// At the meter's pace the records are asked for on the read's thread
// (read_thread.h) while the read is at this step; the window takes the
// replies at ticks this far apart, for at most a slice of time each.
constexpr std::uint8_t READ_THREAD_STEP = 11;
constexpr int READ_THREAD_TICK_MS = 10;
constexpr std::int64_t READ_THREAD_SLICE_MS = 8;

// When this read's first record was asked for, on the window's clock.
std::int64_t recordsStartMs = 0;

// Replies the read's thread accepted that the window has not taken yet.
std::vector<ReplyFrame> threadReplies;

void report_to_window(void* window, const std::string& text) {
    static_cast<WindowPort*>(window)->report_error(text);
}

// Where the read's records go besides the workbook (which the steps drive
// themselves): the history and the archive. The read needs neither, so what
// fails in them is reported through the list, once, and the read goes on;
// the list's calls then always answer true.
SinkList& read_sinks(WindowPort& w) {
    static SinkList list = [] {
        SinkList l;
        add_sink(l, read_history_sink(), false);
        add_sink(l, read_archive_sink(), false);
        l.report = report_to_window;
        l.holdMs = SAME_CAUSE_HOLD_MS;
        return l;
    }();
    list.reportContext = &w;
    list.nowMs = w.now_ms();
    return list;
}

// The read's controls come back; with the meter gone (a device change
// during the read) only the connect button does.
void enable_after_read(WindowPort& w) {
    w.set_enabled(Control::Connect_btn, true);
    w.set_enabled(Control::Read_btn, isConnected);
    w.set_enabled(Control::unit_Combo, isConnected);
    w.set_enabled(Control::ClearMemory, isConnected);
}

// 65535 as "65 535".
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), " ");
    }
    return digits;
}

UnitIndexSource unit_source(WindowPort& w) {
    return [&w] { return w.unit_index(); };
}

// The workbook job begun last, or the one `begin` starts when none is under
// way. A job that ends at once is told in the same tick, so a workbook that
// needs no wait keeps the read at two ticks per record.
template <typename Begin> WorkbookJob workbook_job(std::string& error, Begin begin) {
    WorkbookJob job = poll_workbook_job(error);
    if (job == WorkbookJob::None) {
        begin();
        job = poll_workbook_job(error);
    }
    return job;
}

// "40 records → Calc", or the workbook file's name (its path for the
// asking).
void show_where_records_went(WindowPort& w, const std::string& count) {
    const std::string place = w.workbook_place();
    if (place.empty() || place == CALC_PLACE) {
        w.set_status_detail(count + (place.empty() ? "" : " → " + place), {});
        return;
    }
    w.set_status_detail(count + " → " + std::filesystem::path(place).filename().string(), place);
}

// The controls back and the variables of the read at rest, as at the end
// of every read.
void end_read(WindowPort& w) {
    w.set_timer(SeqTimer::ReadRecordTimer, false);
    w.set_stop_visible(false);
    readRunning = false;
    readStopAsked = false;
    enable_after_read(w);
    sendCount = 0;
    waitTicks = 0;
    readStep = 0;
}

// The workbook of a read that did not finish is let go (an error of the
// spreadsheet is reported, never thrown on).
void abandon_workbook(WindowPort& w) {
    try {
        end_workbook_on_failure();
    } catch (const std::exception& e) {
        w.report_error(e.what());
    }
    sheetRow = FIRST_RECORD_ROW;
}

// A stopped read's end: the workbook shown (`shown`) holds `kept` of the
// `total` records; one that was not shown is closed.
void end_stopped_read(WindowPort& w, bool shown) {
    const std::int32_t kept = recordIndex;
    const std::int32_t total = recordTotal;
    const bool closeWorkbook = workbookOpen && !shown;
    end_read(w);
    // A complete read since connecting no longer lets ClearMemory erase
    // without asking: the last read is the stopped one.
    readFinishedSinceConnect = false;
    recordTotal = 0;
    recordIndex = 0;
    sheetRow = FIRST_RECORD_ROW;
    workbookOpen = false;
    w.set_status_text(READ_STOPPED_STATUS);
    if (shown) {
        show_where_records_went(w, grouped(kept) + " of " + grouped(total) +
                                       " records, incomplete");
    } else {
        w.set_status_detail(total > 0 ? grouped(kept) + " of " + grouped(total) + " records" : "",
                            {});
    }
    if (closeWorkbook) {
        abandon_workbook(w);
    }
}

// Stop taken: the archive and the history let go of the read as after a
// failure (what was read stays, marked incomplete), then the workbook of
// the records read is shown, when it holds any.
void take_read_stop(WindowPort& w) {
    readStopAsked = false;
    read_thread_stop();
    threadReplies.clear();
    sinks_abandon(read_sinks(w));
    if (!workbookOpen || recordIndex == 0) {
        end_stopped_read(w, false);
        return;
    }
    readStep = READ_STOP_STEP;
}

void show_stopped_workbook(WindowPort& w) {
    std::string error;
    switch (workbook_job(error, [] { begin_show_workbook(); })) {
    case WorkbookJob::None:
    case WorkbookJob::Running:
        return;
    case WorkbookJob::Failed:
        w.report_error(error);
        end_stopped_read(w, false);
        return;
    case WorkbookJob::NotShown:
        // Kept in a file that could not be opened: the message names it.
        w.report_error(error);
        break;
    case WorkbookJob::Done:
        break;
    }
    end_stopped_read(w, true);
}

void read_finish(WindowPort& w) {
    if (recordTotal != 0) {
        // The workbook is shown (and a built-in one finished) off the window
        // thread; step 9 waits for it while the timer ticks.
        std::string error;
        switch (workbook_job(error, [&w] {
            // Every record is in: the archive's file is complete.
            std::string unused;
            sinks_finish(read_sinks(w), unused);
            begin_show_workbook();
        })) {
        case WorkbookJob::None:
        case WorkbookJob::Running:
            return;
        case WorkbookJob::Failed:
            // Reported once; the read then ends through the failure step.
            w.report_error(error);
            readStep = READ_FAILURE_STEP;
            return;
        case WorkbookJob::NotShown:
            // Every record is in a saved file that could not be opened: the
            // read is done, and the one message says where the file is.
            w.report_error(error);
            break;
        case WorkbookJob::Done:
            break;
        }
        w.set_status_text("Read Finish");
        show_where_records_went(w, grouped(recordTotal) + " records");
    } else {
        w.set_status_text("Empty Record Read Finish");
        w.set_status_detail("0 records", {});
    }
    end_read(w);
    readFinishedSinceConnect = isConnected;
    recordTotal = 0;
    recordIndex = 0;
    sheetRow = FIRST_RECORD_ROW;
    workbookOpen = false;
}

// Every variable and control is set before the message box shows: the box
// runs a nested event loop in which the other timers go on ticking.
void read_failure(WindowPort& w) {
    read_thread_stop();
    threadReplies.clear();
    end_read(w);
    recordTotal = 0;
    w.set_status_text("");
    w.set_status_detail("", {});
    sinks_abandon(read_sinks(w));
    const bool closeWorkbook = workbookOpen;
    workbookOpen = false;
    recordIndex = 0;
    sheetRow = FIRST_RECORD_ROW;
    w.show_message("Read Fail!!!");
    if (closeWorkbook) {
        abandon_workbook(w);
    }
}

void start_records_workbook(WindowPort& w) {
    // The spreadsheet application is started or reached and the header
    // written off the window thread; step 4 waits for it while the timer
    // ticks. Starting drops the references to an earlier read's workbook
    // (now the user's) first, so that a failed start never leaves them
    // looking like this read's own. The unit list is disabled during the
    // read: its index, read here, holds for the whole header.
    std::string error;
    switch (workbook_job(error, [&w] {
        const int unitIndex = w.unit_index();
        begin_start_workbook([unitIndex] { return unitIndex; });
        w.set_status_text("Please Wait");
        if (w.workbook_place() == CALC_PLACE) {
            w.set_status_detail("starting Calc…", {});
        }
    })) {
    case WorkbookJob::None:
    case WorkbookJob::Running:
        return;
    case WorkbookJob::Failed:
    case WorkbookJob::NotShown:
        // Reported once; the read then ends through the failure step, which
        // closes whatever part of the workbook was started.
        w.report_error(error);
        workbookOpen = workbook_started();
        readStep = READ_FAILURE_STEP;
        return;
    case WorkbookJob::Done:
        break;
    }
    // The meter went away while the workbook was being started: the read
    // ends with it.
    readStep = isConnected ? 5 : READ_FAILURE_STEP;
    w.set_status_text("Please Wait");
    workbookOpen = true;
    recordsStartMs = clockNowMs;
    w.set_status_detail(read_progress_text(0, recordTotal, 0), {});
}

// A read whose workbook is being started or shown ends (or finishes) when
// that job is done, not at once when the meter goes away.
bool workbook_job_under_way() {
    return readStep == 4 || readStep == 9 || readStep == READ_STOP_STEP;
}

// What keeps the read going when the meter goes away: a workbook job it
// must see to its end, or the read's thread, whose accepted replies are
// delivered first (its own end takes the read to its failure step once the
// last of them is in the sinks and the workbook).
bool read_must_go_on_when_gone() {
    return workbook_job_under_way() || readStep == READ_THREAD_STEP;
}

} // namespace

void reset_read_stop() {
    readStopAsked = false;
}

void Stop_btnClick(WindowPort& w) {
    (void)w;
    if (readRunning) {
        readStopAsked = true;
    }
}

void Read_btnClick(WindowPort& w) {
    if (!isConnected) {
        return;
    }
    readStopAsked = false;
    w.set_stop_visible(true);
    on_meter_gone(
        {&readRunning, &readStep, READ_FAILURE_STEP, ReadRecordTimerTimer, read_must_go_on_when_gone});
    w.set_timer_interval(SeqTimer::ReadRecordTimer,
                         fast_read() ? FAST_READ_TICK_MS : READ_RECORD_TIMER_MS);
    w.set_status_detail("", {});
    w.set_timer(SeqTimer::ReadRecordTimer, true);
    readRunning = true;
    w.set_enabled(Control::Connect_btn, false);
    w.set_enabled(Control::Read_btn, false);
    w.set_enabled(Control::unit_Combo, false);
    sendCount = 0;
    w.set_enabled(Control::ClearMemory, false);
}

namespace {

// A record's reply, accepted: the sinks first, then the workbook's row.
// False when the row could not be written.
bool deliver_record(WindowPort& w, const ReplyFrame& reply) {
    std::string unused;
    sinks_record(read_sinks(w), static_cast<std::uint32_t>(recordIndex), reply, unused);
    if (!write_record_row(recordIndex, reply, unit_source(w))) {
        return false;
    }
    recordIndex += 1;
    return true;
}

void show_record_progress(WindowPort& w) {
    w.set_progress_position(recordIndex);
    w.set_status_detail(read_progress_text(recordIndex, recordTotal, clockNowMs - recordsStartMs),
                        {});
}

void start_read_thread(WindowPort& w) {
    threadReplies.clear();
    w.set_timer(SeqTimer::ReadRecordTimer, false);
    w.set_timer_interval(SeqTimer::ReadRecordTimer, READ_THREAD_TICK_MS);
    w.set_timer(SeqTimer::ReadRecordTimer, true);
    read_thread_start(recordIndex, recordTotal, fast_reply_wait_ms());
    readStep = READ_THREAD_STEP;
}

// What the read's thread accepted goes to the sinks and the workbook in its
// order, for a slice of time a tick; once it has ended and all is taken,
// the read goes on as its outcome says.
void take_thread_records(WindowPort& w) {
    const ReadThreadEnd end = read_thread_take(threadReplies);
    const std::int64_t start = w.now_ms();
    std::size_t taken = 0;
    while (taken < threadReplies.size()) {
        if (!deliver_record(w, threadReplies[taken])) {
            read_thread_stop();
            threadReplies.clear();
            readStep = READ_FAILURE_STEP;
            return;
        }
        taken += 1;
        if (w.now_ms() - start >= READ_THREAD_SLICE_MS) {
            break;
        }
    }
    threadReplies.erase(threadReplies.begin(),
                        threadReplies.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken > 0) {
        show_record_progress(w);
    }
    if (end == ReadThreadEnd::Running || !threadReplies.empty()) {
        return;
    }
    // A device change the thread had no time to look at is looked at now.
    const bool lookAgain = read_thread_presence_unchecked();
    switch (end) {
    case ReadThreadEnd::Done:
        readStep = 9;
        break;
    case ReadThreadEnd::Absent:
        device_change(w);
        readStep = readRunning ? READ_FAILURE_STEP : 0;
        return;
    default:
        // A failed channel is acted on as a device change at the end of
        // the step; the read then ends through its failure step.
        readStep = READ_FAILURE_STEP;
        break;
    }
    if (lookAgain) {
        device_change(w);
    }
}

void read_step(WindowPort& w) {
    // A Stop is taken between the steps that wait for the meter; a
    // workbook being started or shown is waited for, and a failure ends
    // the read as it would have.
    if (readStopAsked && readStep != 4 && readStep != 9 && readStep != READ_FAILURE_STEP &&
        readStep != READ_STOP_STEP) {
        take_read_stop(w);
        return;
    }
    switch (readStep) {
    case 0:
        send_command(w, link_check_request(), readStep, 1, READ_FAILURE_STEP);
        w.set_status_text("");
        break;
    case 1:
        if (reply_waiting(readStep, 0)) {
            readStep = reply_was_accepted() ? 2 : 0;
            reply_judged();
        }
        break;
    case 2:
        send_command(w, record_count_request(), readStep, 3, READ_FAILURE_STEP);
        break;
    case 3:
        if (reply_waiting(readStep, 2)) {
            if (reply_was_accepted()) {
                recordTotal = 0;
                const std::int32_t count = reply_record_count(accepted_reply());
                if (count != 0) {
                    recordTotal = count;
                    w.set_progress_max(count);
                    std::string unused;
                    sinks_begin(read_sinks(w),
                                {w.unit_index() == 1, static_cast<std::uint32_t>(count)}, unused);
                    readStep = 4;
                } else {
                    readStep = 7;
                }
            } else {
                readStep = 2;
            }
            reply_judged();
        }
        break;
    case 4:
        start_records_workbook(w);
        break;
    case 5:
        if (fast_read()) {
            start_read_thread(w);
            break;
        }
        send_command(w, read_record_request(static_cast<std::uint16_t>(recordIndex)), readStep, 6,
                     READ_FAILURE_STEP);
        break;
    case 6:
        if (reply_waiting(readStep, 5)) {
            if (reply_was_accepted()) {
                if (!deliver_record(w, accepted_reply())) {
                    readStep = READ_FAILURE_STEP;
                } else {
                    show_record_progress(w);
                    readStep = recordIndex < recordTotal ? 5 : 7;
                }
            } else {
                readStep = 5;
            }
            reply_judged();
        }
        break;
    case 7:
        send_command(w, {link_check_frame(), AcceptRule::AnyReply}, readStep, 8, READ_FAILURE_STEP);
        break;
    case 8:
        if (reply_waiting(readStep, 7)) {
            readStep = 9;
            reply_judged();
        }
        break;
    case 9:
        read_finish(w);
        break;
    case READ_THREAD_STEP:
        take_thread_records(w);
        break;
    case READ_FAILURE_STEP:
        read_failure(w);
        break;
    case READ_STOP_STEP:
        show_stopped_workbook(w);
        break;
    default:
        readStep = READ_FAILURE_STEP;
        break;
    }
    device_change_if_channel_failed(w);
}

// A step that waits for the meter: for a reply, or (in a send step) for the
// replies owed to earlier sends.
bool waiting_for_meter() {
    return readStep == 1 || readStep == 3 || readStep == 6 || readStep == 8 ||
           meterEngine.next == Next::AwaitOwed;
}

} // namespace

void ReadRecordTimerTimer(WindowPort& w) {
    // What the sinks' own workers found wrong since the last tick; its
    // report comes before the tick's clock is read.
    std::string unused;
    sinks_check(read_sinks(w), unused);
    clockNowMs = w.now_ms();
    if (!fast_read() || readStep == READ_THREAD_STEP) {
        read_step(w);
        return;
    }
    // At the meter's pace the steps follow each other in this handler for
    // at most a slice of time, with a look for the reply (at most about
    // 1 ms each) wherever one is waited for, so that a reply is taken as it
    // comes. A look that found nothing and took no time (a clock that does
    // not move on its own, a channel that has failed) gives the thread back
    // until the next tick. The workbook's jobs (steps 4 and 9) are looked
    // at once a tick.
    const std::int64_t start = clockNowMs;
    for (int steps = 0; steps < FAST_READ_SLICE_STEPS; ++steps) {
        read_step(w);
        if (!readRunning || readStep == 4 || readStep == 9 || readStep == READ_THREAD_STEP ||
            readStep == READ_STOP_STEP) {
            return;
        }
        clockNowMs = w.now_ms();
        if (clockNowMs - start >= FAST_READ_SLICE_MS) {
            return;
        }
        if (waiting_for_meter() && !replyReady) {
            const std::int64_t before = clockNowMs;
            Rev_TimerTimer(w); // one look, at most about 1 ms
            clockNowMs = w.now_ms();
            if (!readRunning || (!replyReady && clockNowMs == before)) {
                return;
            }
        }
    }
}

std::string read_progress_text(std::int32_t done, std::int32_t total, std::int64_t elapsedMs) {
    std::string text = grouped(done) + " / " + grouped(total);
    if (done > 0 && done < total && elapsedMs >= 0) {
        const std::int64_t leftS = (elapsedMs * (total - done) / done + 999) / 1000;
        const std::int64_t h = leftS / 3600;
        const std::int64_t m = leftS / 60 % 60;
        const std::int64_t sec = leftS % 60;
        const auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        text += " · " + (h > 0 ? std::to_string(h) + ":" + two(m) : std::to_string(m)) + ":" +
                two(sec) + " left";
    }
    return text;
}
