#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "device/device_trace.h"

#include "export/excel_export.h"
#include "sequencer/read_thread.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace {

class ReadSequence : public SequenceTest {
  protected:
    void TearDown() override {
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
    }

    // Presses Read and runs until the read has ended.
    void read_all(std::int64_t limitMs = 600000) {
        Read_btnClick(w);
        w.run_until(w.now + limitMs, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
    }

    bool has_call(const std::string& line) const {
        const auto lines = excel.described();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int count_calls(const std::string& line) const {
        const auto lines = excel.described();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<std::uint16_t> record_indexes_asked(int meter) const {
        std::vector<std::uint16_t> asked;
        for (const auto& report : sim::written_reports(meter)) {
            if (report.at(3) == CMD_READ_RECORD) {
                asked.push_back(static_cast<std::uint16_t>(report.at(4) | report.at(5) << 8));
            }
        }
        return asked;
    }
    int error_reports() const {
        return static_cast<int>(std::count_if(w.messages.begin(), w.messages.end(),
                                              [](const auto& m) { return m.error; }));
    }
    void expect_all_enabled() const {
        for (Control c :
             {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
            EXPECT_TRUE(w.is_enabled(c));
        }
    }

    // For a test that reads several meters in turn: a fresh bus, sequencer
    // and workbook, and a meter with `records` records, connected.
    int fresh_connected_meter(int records) {
        release_device();
        sim::reset();
        w.install_clock();
        reset_sequencer();
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        excel.clear();
        w.messages.clear();
        w.status.clear();
        const int meter = sim::plug(meter_with(records));
        connect();
        return meter;
    }

    recording::RecordingProvider excel;
};

TEST_F(ReadSequence, NoRecordsStartsNoWorkbook) {
    const int meter = sim::plug(meter_with(0));
    connect();
    read_all();
    EXPECT_TRUE(excel.calls().empty());
    EXPECT_EQ(w.status, "Empty Record Read Finish");
    EXPECT_EQ(w.messages.size(), 1u); // only "Connect OK!!!"
    EXPECT_EQ(commands_sent(meter), (std::vector<std::uint8_t>{CMD_LINK_CHECK, CMD_LINK_CHECK,
                                                               CMD_RECORD_COUNT, CMD_LINK_CHECK}));
    expect_all_enabled();
}

TEST_F(ReadSequence, OneRecordGoesToRowThreeAndIsShown) {
    sim::plug(meter_with(1));
    connect();
    Read_btnClick(w);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_FALSE(w.is_enabled(c));
    }
    read_all();
    EXPECT_TRUE(has_call("Cell(3,2).Value = 1 : int32"));
    EXPECT_FALSE(has_call("Worksheet.Cells(4,2)"));
    EXPECT_EQ(excel.last_call(), "Application.Visible = true : bool");
    EXPECT_EQ(w.progressMax, 1);
    EXPECT_EQ(w.progressPos, 1);
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.messages.size(), 1u);
    EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
    EXPECT_FALSE(workbookOpen);
    expect_all_enabled();
}

TEST_F(ReadSequence, FortyTwoRecordsFillRowsThreeToFortyFour) {
    const int meter = sim::plug(meter_with(42));
    connect();
    read_all();
    EXPECT_TRUE(has_call("Cell(44,2).Value = 42 : int32"));
    EXPECT_FALSE(has_call("Worksheet.Cells(45,2)"));
    std::vector<std::uint16_t> expected(42);
    for (std::uint16_t i = 0; i < 42; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(record_indexes_asked(meter), expected);
    EXPECT_EQ(w.progressMax, 42);
    EXPECT_EQ(w.progressPos, 42);
    EXPECT_EQ(w.status, "Read Finish");
}

// The serial text of meter_with()'s record i.
std::string serial_of(int i) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", i);
    return "00000000000000" + std::string(text);
}

TEST_F(ReadSequence, MeterAnsweringInTimeTakesTwoTicksPerRecord) {
    const int meter = sim::plug(meter_with(5));
    connect();
    Read_btnClick(w);
    const int first = w.ticks(SeqTimer::ReadRecordTimer);
    std::vector<int> ticks = write_ticks_until_message(SeqTimer::ReadRecordTimer, meter, 40);
    for (int& t : ticks) {
        t -= first;
    }
    // Link check, count, workbook at 5, records 0..4, closing link check.
    EXPECT_EQ(ticks, (std::vector<int>{1, 3, 6, 8, 10, 12, 14, 16}));
    EXPECT_EQ(w.status, "Read Finish");
}

TEST_F(ReadSequence, MeterAnsweringAfterThreeSecondsGivesEveryRowOnceInOrder) {
    const int meter = sim::plug(meter_with(6));
    connect();
    // Every reply now comes 3 s (12 ticks) after its command: each command
    // is sent again before its reply comes, and the reply to the resend
    // comes after the first one was taken.
    sim::meter(meter).faults.replyDelayMs = 3000;
    Read_btnClick(w);
    const int first = w.ticks(SeqTimer::ReadRecordTimer);
    std::vector<int> ticks = write_ticks_until_message(SeqTimer::ReadRecordTimer, meter, 400);
    ASSERT_FALSE(w.timer_on(SeqTimer::ReadRecordTimer));
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.messages.size(), 1u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(count_calls("Cell(" + std::to_string(i + 3) + ",9).Value = \"" + serial_of(i) +
                              "\" : text"),
                  1);
        EXPECT_EQ(count_calls("Worksheet.Cells(" + std::to_string(i + 3) + ",9)"), 1);
    }
    EXPECT_FALSE(has_call("Worksheet.Cells(9,2)"));
    EXPECT_EQ(w.progressPos, 6);
    // Each index is asked for twice (the resend at the 12th tick), and the
    // next one only after the second reply was consumed: 24 ticks each.
    EXPECT_EQ(record_indexes_asked(meter),
              (std::vector<std::uint16_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    for (int& t : ticks) {
        t -= first;
    }
    ASSERT_EQ(ticks.size(), 2u * 9u);
    for (std::size_t k = 0; k < ticks.size(); k += 2) {
        EXPECT_EQ(ticks[k + 1] - ticks[k], 12) << "command " << k / 2;
    }
    // From the resend to the next command: the reply to the first send at
    // the 12th tick, the reply to the resend 12 ticks later, consumed, and
    // the next command at the tick after it (one more for the workbook).
    EXPECT_EQ(ticks[4] - ticks[3], 13);
    EXPECT_EQ(ticks[6] - ticks[5], 13);
}

// The serials of the record rows, in the order they were written.
std::vector<std::string> row_serials(const recording::RecordingProvider& excel) {
    std::vector<std::string> serials;
    for (const recording::Call& call : excel.calls()) {
        if (call.kind == "Cell" && call.member == "Value" && call.object.ends_with(",9)") &&
            call.object != "Cell(2,9)") {
            serials.push_back(call.textValue);
        }
    }
    return serials;
}

std::vector<std::string> serials_up_to(int records) {
    std::vector<std::string> serials;
    for (int i = 0; i < records; ++i) {
        serials.push_back(serial_of(i));
    }
    return serials;
}

// Both paces of the window's read: the timer's (a reply wait of 11 ticks,
// sends 3 s apart) and the meter's (a reply wait of 1 s).
struct Pace {
    const char* name;
    bool fast;
    int waitMs; // from one send of a request to the next
};
const Pace PACES[] = {{"timer's pace", false, 3000}, {"meter's pace", true, 1000}};

// Record 1's three sends answered late or lost, while the meter answers
// every other command in half a reply wait: the late replies come after
// record 1 was answered, while record 2's reply would still be on its way.
// Taken for it, record 1 would fill record 2's row.
struct OwedCase {
    const char* name;
    int tenths[3]; // reply to each send after this many tenths of a reply wait; -1: lost
};
const OwedCase OWED_CASES[] = {
    {"first two sends answered late", {26, 18, 5}},
    {"a reply lost between two late ones", {26, -1, 22}},
};

TEST_F(ReadSequence, RepliesOwedToOneRecordAreAllDroppedBeforeTheNextAtEitherPace) {
    for (const Pace& pace : PACES) {
        for (const OwedCase& c : OWED_CASES) {
            SCOPED_TRACE(std::string(pace.name) + ", " + c.name);
            const int meter = fresh_connected_meter(4);
            set_fast_read(pace.fast, 1000);
            sim::Faults& faults = sim::meter(meter).faults;
            faults.replyDelayMs = pace.waitMs / 2;
            // Link check, count and record 0 go first: record 1 is the 4th
            // command of the read.
            const int first = static_cast<int>(sim::written_reports(meter).size()) + 4;
            for (int k = 0; k < 3; ++k) {
                if (c.tenths[k] < 0) {
                    faults.lostReplyOnCommand = first + k;
                } else {
                    faults.replyDelayOnCommand[first + k] = pace.waitMs * c.tenths[k] / 10;
                }
            }
            read_all();
            EXPECT_EQ(w.status, "Read Finish");
            EXPECT_EQ(row_serials(excel), serials_up_to(4));
            EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1, 1, 1, 2, 3}));
            set_fast_read(false);
        }
    }
}

TEST_F(ReadSequence, AReadLongAfterTheConnectDoesNotWaitForWhatTheConnectStillOwes) {
    // The connect's first link check was never answered, its second was.
    // A minute later nothing of the first can still come: the read's link
    // check goes out at once (at its second tick, after the first gave up
    // on what was owed).
    const int meter = sim::plug(meter_with(2));
    sim::meter(meter).faults.lostReplyOnCommand = 1;
    connect();
    ASSERT_EQ(sim::written_reports(meter).size(), 2u);
    w.run_for(60000);
    Read_btnClick(w);
    w.run_for(2 * READ_RECORD_TIMER_MS);
    EXPECT_EQ(sim::written_reports(meter).size(), 3u);
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(row_serials(excel), serials_up_to(2));
}

TEST_F(ReadSequence, MeterAnsweringEverySendBetweenTwoAndThreeWaitsLateShiftsNoRow) {
    // Each request is answered by its first send's reply during its third
    // wait; the replies to the second and third sends come later, a send
    // apart. Both are dropped before the next request, whatever the phase of
    // the replies against the timers' ticks and polls: at the timer's pace
    // the delays run through one tick (250 ms) in steps of 10 ms.
    for (const Pace& pace : PACES) {
        const int from = pace.fast ? 2050 : 7000;
        const int to = pace.fast ? 2700 : 7250;
        const int step = pace.fast ? 50 : 10;
        for (int delay = from; delay < to; delay += step) {
            SCOPED_TRACE(std::string(pace.name) + ", replies " + std::to_string(delay) +
                         " ms late");
            const int meter = fresh_connected_meter(3);
            set_fast_read(pace.fast, 1000);
            sim::meter(meter).faults.replyDelayMs = delay;
            read_all();
            ASSERT_EQ(w.status, "Read Finish");
            ASSERT_EQ(row_serials(excel), serials_up_to(3));
            set_fast_read(false);
        }
    }
}

TEST_F(ReadSequence, ReplyNobodyAskedForIsConsumedWithoutEffect) {
    const int meter = sim::plug(meter_with(3));
    connect();
    Read_btnClick(w);
    // A record reply arrives unasked while record 1's reply is judged: it
    // must not be taken for record 2.
    w.run_until(w.now + 60000, [] { return recordIndex == 1 && readStep == 5; });
    sim::Record stray = sim::meter(meter).records[0];
    stray.serial[7] = 0x77;
    const ReplyFrame reply = encode_record_reply(stray);
    w.run_until(w.now + 60000, [] { return recordIndex == 2; });
    sim::inject_report(meter, 30, std::span<const std::uint8_t>(reply.data(), 62));
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(count_calls("Cell(5,9).Value = \"" + serial_of(2) + "\" : text"), 1);
    EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1, 2}));
}

TEST_F(ReadSequence, DuplicatedRepliesShiftNoRow) {
    const int meter = sim::plug(meter_with(4));
    connect();
    sim::meter(meter).faults.duplicateReplies = true;
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(count_calls("Cell(" + std::to_string(i + 3) + ",9).Value = \"" + serial_of(i) +
                              "\" : text"),
                  1);
    }
    EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST_F(ReadSequence, RecordReplyWithoutEndMarkAsksForTheSameIndexAgain) {
    const int meter = sim::plug(meter_with(3));
    connect();
    // Commands: connect link check (1), link check (2), count (3), record 0
    // (4), record 1 (5) whose reply lacks the mark.
    sim::meter(meter).faults.wrongMarkOnCommand = 5;
    read_all();
    EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1, 1, 2}));
    EXPECT_EQ(count_calls("Worksheet.Cells(4,2)"), 1);
    EXPECT_TRUE(has_call("Cell(5,2).Value = 3 : int32"));
    EXPECT_EQ(w.status, "Read Finish");
}

TEST_F(ReadSequence, SilentMeterMidReadFailsNineAndAQuarterSecondsAfterTheFirstSend) {
    const int meter = sim::plug(meter_with(5));
    connect();
    // Records 0 and 1 answered; record 2 (command 6) never is.
    sim::meter(meter).faults.silentFromCommand = 6;
    Read_btnClick(w);
    const int first = w.ticks(SeqTimer::ReadRecordTimer);
    std::vector<int> ticks = write_ticks_until_message(SeqTimer::ReadRecordTimer, meter, 200);
    ASSERT_GE(ticks.size(), 4u);
    const std::vector<int> last(ticks.end() - 4, ticks.end());
    EXPECT_EQ(last, (std::vector<int>{last[0], last[0] + 12, last[0] + 24, last[0] + 36}));
    EXPECT_EQ(w.last_message(), "Read Fail!!!");
    const int failTick = w.ticks(SeqTimer::ReadRecordTimer) - first;
    EXPECT_EQ((failTick - last[0]) * READ_RECORD_TIMER_MS, 9250);
    EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1, 2, 2, 2, 2}));
    const auto lines = excel.described();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Application.DisplayAlerts = false : bool");
    EXPECT_EQ(lines.back(), "Application.Quit()");
    EXPECT_TRUE(excelRefs.application.empty());
    EXPECT_EQ(w.status, "");
    EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
    EXPECT_EQ(recordIndex, 0);
    EXPECT_FALSE(workbookOpen);
    expect_all_enabled();
    EXPECT_EQ(error_reports(), 0);
}

TEST_F(ReadSequence, FailedSecondReadLeavesTheFirstReadsWorkbook) {
    const int meter = sim::plug(meter_with(2));
    connect();
    read_all();
    ASSERT_EQ(w.status, "Read Finish");
    const std::size_t firstRead = excel.calls().size();
    sim::meter(meter).faults.silentFromCommand =
        static_cast<int>(sim::written_reports(meter).size()) + 1;
    Read_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Read Fail!!!");
    EXPECT_EQ(excel.calls().size(), firstRead); // nothing quit, nothing touched
}

TEST_F(ReadSequence, FahrenheitHeadersAndValues) {
    sim::plug(meter_with(1));
    connect();
    w.unit = 1;
    read_all();
    EXPECT_TRUE(has_call("Cell(2,6).Value = \"Target TEMP(℉)\" : text"));
    EXPECT_TRUE(has_call("Cell(2,7).Value = \"BlackBody(℉)\" : text"));
    EXPECT_TRUE(has_call("Cell(2,8).Value = \"Difference(℉)\" : text"));
    // meter_with(1): target 3650, blackbody 3700, difference -20.
    EXPECT_TRUE(has_call("Cell(3,6).Value = \"97.7\" : text"));
    EXPECT_TRUE(has_call("Cell(3,7).Value = \"98.6\" : text"));
    EXPECT_TRUE(has_call("Cell(3,8).Value = \"- 0.3\" : text"));
}

TEST_F(ReadSequence, RowWriteFailureFailsTheReadWithoutAnErrorBox) {
    const int meter = sim::plug(meter_with(4));
    connect();
    Read_btnClick(w);
    // Let the header and the first row through, then fail inside the second.
    w.run_until(w.now + 60000, [] { return recordIndex == 1; });
    excel.fail_at_call(5);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Read Fail!!!");
    EXPECT_EQ(error_reports(), 0);
    EXPECT_EQ(record_indexes_asked(meter), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(excel.last_call(), "Application.Quit()");
    w.run_for(5000);
    EXPECT_EQ(record_indexes_asked(meter).size(), 2u);
    EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
}

TEST_F(ReadSequence, WorkbookThatCannotStartGivesOneErrorBoxAndAFailedRead) {
    struct Case {
        const char* name;
        int failAt; // 0: the spreadsheet cannot be created at all
    };
    for (const Case& c : {Case{"creation", 0}, Case{"header", 12}}) {
        SCOPED_TRACE(c.name);
        const int meter = sim::plug(meter_with(2));
        connect();
        excel.clear();
        if (c.failAt == 0) {
            excel.fail_every_call("Spreadsheet not installed");
        } else {
            excel.fail_at_call(c.failAt, "Header broke");
        }
        Read_btnClick(w);
        ASSERT_TRUE(w.run_until_message());
        EXPECT_TRUE(w.messages.back().error);
        ASSERT_TRUE(w.run_until_message());
        EXPECT_EQ(w.last_message(), "Read Fail!!!");
        w.run_for(5000);
        EXPECT_EQ(error_reports(), 1);
        EXPECT_TRUE(record_indexes_asked(meter).empty());
        EXPECT_EQ(has_call("Application.Quit()"), c.failAt != 0);
        EXPECT_FALSE(workbookOpen);
        expect_all_enabled();
        excel.stop_failing();
        Connect_btnClick(w); // disconnect for the next case
        sim::unplug(meter);
        w.messages.clear();
    }
}

TEST_F(ReadSequence, MeterUnpluggedMidReadEndsItAtOnceWithOnlyConnectEnabled) {
    // Unplugged at the 4th record, with the system's notification or only
    // found by the next failing poll.
    for (const bool notified : {true, false}) {
        SCOPED_TRACE(notified ? "notified" : "found by the poll");
        const int meter = sim::plug(meter_with(10));
        connect();
        Read_btnClick(w);
        w.run_until(w.now + 60000, [] { return recordIndex == 3; });
        const std::size_t before = w.messages.size();
        sim::unplug(meter);
        if (notified) {
            device_change(w);
        } else {
            w.run_until(w.now + 1000, [&] { return w.messages.size() > before; });
        }
        ASSERT_EQ(w.messages.size(), before + 2);
        EXPECT_EQ(w.messages[before].text, "DisConnect OK!!!");
        EXPECT_EQ(w.messages[before + 1].text, "Read Fail!!!");
        EXPECT_EQ(w.messages[before + 1].atMs, w.messages[before].atMs);
        EXPECT_FALSE(w.timer_on(SeqTimer::ReadRecordTimer));
        EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
        EXPECT_FALSE(w.is_enabled(Control::unit_Combo));
        EXPECT_FALSE(w.is_enabled(Control::Read_btn));
        EXPECT_FALSE(w.is_enabled(Control::ClearMemory));
        EXPECT_EQ(w.connectCaption, "Connect");
        EXPECT_EQ(excel.last_call(), "Application.Quit()");
        // Nothing more happens, and a new connection reads as usual.
        w.run_for(10000);
        EXPECT_EQ(w.messages.size(), before + 2);
        sim::reset();
        sim::plug(meter_with(2));
        connect();
        Read_btnClick(w);
        w.run_until(w.now + 60000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        EXPECT_EQ(w.status, "Read Finish");
        Connect_btnClick(w);
        sim::reset();
    }
}

TEST_F(ReadSequence, ATraceOfTheWindowReplaysTheSameRead) {
    // Recorded at the channel, from a meter that lost one reply; replayed
    // by the simulated meter, the same read gives the same rows.
    const auto cells = [this] {
        std::vector<std::string> values;
        for (const recording::Call& call : excel.calls()) {
            if (call.member == "Value") {
                values.push_back(call.object + "=" + call.textValue);
            }
        }
        return values;
    };
    int meter = sim::plug(meter_with(4));
    sim::meter(meter).faults.lostReplyOnCommand = 5;
    std::FILE* file = std::tmpfile();
    start_trace(files::Fd(::dup(::fileno(file))), "trace", "kx2740-reader 2");
    connect();
    read_all();
    stop_trace();
    std::string trace;
    std::rewind(file);
    for (int c = 0; (c = std::fgetc(file)) != EOF;) {
        trace += static_cast<char>(c);
    }
    std::fclose(file);
    ASSERT_EQ(w.status, "Read Finish");
    EXPECT_NE(trace.find("# kx2740-reader 2 trace"), std::string::npos);
    const std::vector<std::string> recorded = cells();
    ASSERT_EQ(recorded.size(), 4u * 8u + 8u);

    Connect_btnClick(w);
    release_device();
    release_excel_refs();
    sim::reset();
    excel.clear();
    std::string error;
    const auto exchanges = sim::exchanges_from_trace(trace, error);
    ASSERT_TRUE(exchanges) << error;
    meter = sim::plug(meter_with(0));
    sim::script(meter, *exchanges);
    connect();
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(cells(), recorded);
    EXPECT_TRUE(sim::script_mismatches(meter).empty());
    EXPECT_TRUE(sim::script_finished(meter));
}

TEST(ReadProgress, CountAndTimeLeft) {
    EXPECT_EQ(read_progress_text(812, 4000, 21140), "812 / 4 000 · 1:23 left");
    EXPECT_EQ(read_progress_text(0, 65535, 0), "0 / 65 535");
    EXPECT_EQ(read_progress_text(1, 65535, 500), "1 / 65 535 · 9:06:07 left");
    EXPECT_EQ(read_progress_text(4000, 4000, 99999), "4 000 / 4 000");
}

TEST_F(ReadSequence, AtTheMetersPaceEveryRowComesAsSoonAsItsReplyIsJudged) {
    const sim::Meter m = meter_with(200);
    const int meter = sim::plug(m);
    sim::meter(meter).faults.replyDelayMs = 2;
    sim::meter(meter).faults.lostReplyOnCommand = 50; // one reply lost on the way
    connect();
    w.place = "Calc";
    set_fast_read(true, 1000);
    const std::int64_t start = w.now;
    read_all();
    EXPECT_EQ(w.status, "Read Finish");
    EXPECT_EQ(w.statusDetail, "200 records → Calc");
    // 200 records at 2 ms, plus one reply wait for the lost reply and, for
    // the reply it still owes, as long as the answer took from the first
    // send and one reply wait more: far from 0.5 s a record.
    EXPECT_LT(w.now - start, 200 * 5 + 3 * 1000 + 100);
    int rows = 0;
    for (const recording::Call& call : excel.calls()) {
        if (call.member == "Value" && call.object.ends_with(",9)") && call.object != "Cell(2,9)") {
            char expected[17];
            std::snprintf(expected, sizeof expected, "00000000000000%02X", rows % 256);
            EXPECT_EQ(call.textValue, expected) << call.object;
            ++rows;
        }
    }
    EXPECT_EQ(rows, 200);
    expect_all_enabled();
}

TEST_F(ReadSequence, AtTheMetersPaceATickHoldsTheWindowForAtMostASliceOfRealTime) {
    // The records are asked for on the read's thread; the window's ticks
    // take what it accepted and never wait for the meter: the window stays
    // responsive. Ticks that waited for replies would make it stutter. A
    // reply lost on the way makes the thread wait out a reply wait (300 ms
    // here) and the wait for the reply it still owes. On real time, with
    // the median of the ticks.
    const int meter = sim::plug(meter_with(3));
    connect();
    sim::meter(meter).faults.lostReplyOnCommand =
        static_cast<int>(sim::written_reports(meter).size()) + 4; // record 1
    set_fast_read(true, 300);
    w.use_steady_clock();
    std::vector<double> waited;
    w.onTicked = [&](SeqTimer timer, double ms) {
        if (timer == SeqTimer::ReadRecordTimer && readStep != 4 && readStep != 9) {
            waited.push_back(ms);
        }
    };
    read_all(60000);
    w.onTicked = nullptr;
    set_fast_read(false);
    EXPECT_EQ(w.status, "Read Finish");
    ASSERT_FALSE(waited.empty());
    std::nth_element(waited.begin(), waited.begin() + waited.size() / 2, waited.end());
    EXPECT_LE(waited[waited.size() / 2], 50.0) << "median of " << waited.size() << " ticks, in ms";
}

TEST_F(ReadSequence, AtTheMetersPaceASilentMeterIsAskedThreeTimesAWaitApart) {
    const int meter = sim::plug(meter_with(3));
    connect();
    set_fast_read(true, 1000);
    sim::meter(meter).faults.silentFromCommand = 4; // after the count, record 1 unanswered
    const std::size_t before = sim::written_reports(meter).size();
    Read_btnClick(w);
    std::vector<std::int64_t> sentAt;
    std::size_t sends = sim::written_reports(meter).size();
    w.run_until(w.now + 60000, [&] {
        if (sim::written_reports(meter).size() != sends) {
            sends = sim::written_reports(meter).size();
            sentAt.push_back(w.now);
        }
        return !w.timer_on(SeqTimer::ReadRecordTimer);
    });
    EXPECT_EQ(w.last_message(), "Read Fail!!!");
    // Link check and count go out in one tick, record 1 at the next (after
    // the workbook's start), and then again a reply wait apart, four times
    // in all.
    EXPECT_EQ(sim::written_reports(meter).size() - before, 6u);
    ASSERT_EQ(sentAt.size(), 5u) << ::testing::PrintToString(sentAt);
    EXPECT_EQ(sentAt[1] - sentAt[0], 1);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sentAt[i + 1] - sentAt[i], 1000) << i;
    }
    // Without the fast pace every tick is as before.
    set_fast_read(false);
}

// Reads at the meter's pace in real time, on the read's thread, and how
// each one ends: the rows, the last messages and the controls.
struct ThreadedCase {
    const char* name;
    void (*fault)(sim::Faults& f, int firstRecordCommand);
    bool tellDeviceChange;
    const char* lastMessage; // empty: none, the read finishes
    bool connectedAfter;
};
const ThreadedCase THREADED_CASES[] = {
    {"a meter answering in 2 ms", [](sim::Faults&, int) {}, false, "", true},
    {"another device plugged in meanwhile", [](sim::Faults&, int) {}, true, "", true},
    {"unplugged at record 100", [](sim::Faults& f, int first) { f.unplugOnCommand = first + 100; },
     false, "Read Fail!!!", false},
    {"unplugged at record 100, and told",
     [](sim::Faults& f, int first) { f.unplugOnCommand = first + 100; }, true, "Read Fail!!!",
     false},
    {"silent from record 100", [](sim::Faults& f, int first) { f.silentFromCommand = first + 100; },
     false, "Read Fail!!!", true},
    {"writes failing from record 100",
     [](sim::Faults& f, int first) { f.failWritesFromCommand = first + 100; }, false,
     "Read Fail!!!", true},
};

TEST_F(ReadSequence, AtTheMetersPaceTheThreadsReadEndsInANamedStateWhateverTheMeterDoes) {
    constexpr int RECORDS = 250; // serials tell up to 256 apart
    for (const ThreadedCase& c : THREADED_CASES) {
        SCOPED_TRACE(c.name);
        const int meter = fresh_connected_meter(RECORDS);
        sim::Faults& faults = sim::meter(meter).faults;
        faults.replyDelayMs = 2;
        // Link check and count go first: record 0 is the 3rd command.
        c.fault(faults, static_cast<int>(sim::written_reports(meter).size()) + 3);
        set_fast_read(true, 200);
        w.use_steady_clock();
        const std::size_t messagesBefore = w.messages.size();
        Read_btnClick(w);
        bool told = false;
        w.run_until(w.now + 30000, [&] {
            if (c.tellDeviceChange && !told && recordIndex >= 50) {
                told = true;
                device_change(w); // the meter may or may not be there
            }
            return !w.timer_on(SeqTimer::ReadRecordTimer);
        });
        EXPECT_FALSE(w.timer_on(SeqTimer::ReadRecordTimer)) << "still reading after 30 s";
        EXPECT_FALSE(read_thread_running());
        std::vector<std::string> shown;
        for (std::size_t i = messagesBefore; i < w.messages.size(); ++i) {
            shown.push_back(w.messages[i].text);
        }
        const std::vector<std::string> serials = row_serials(excel);
        if (*c.lastMessage == '\0') {
            EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);
            EXPECT_EQ(w.status, "Read Finish");
            EXPECT_EQ(serials, serials_up_to(RECORDS));
        } else {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), c.lastMessage);
            EXPECT_EQ(!c.connectedAfter,
                      std::find(shown.begin(), shown.end(), "DisConnect OK!!!") != shown.end());
            // Every row up to the fault, in order, none twice.
            EXPECT_EQ(serials, serials_up_to(static_cast<int>(serials.size())));
            EXPECT_GE(serials.size(), 99u);
        }
        EXPECT_EQ(isConnected, c.connectedAfter);
        EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
        for (Control k : {Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
            EXPECT_EQ(w.is_enabled(k), c.connectedAfter);
        }
        set_fast_read(false);
        w.steadyClock = false;
    }
}

TEST_F(ReadSequence, AWindowClosedDuringAReadAtTheMetersPaceLeavesTheMeterAlone) {
    // The window goes while the thread waits for a slow meter: the thread
    // is joined at once and asks for nothing more.
    const int meter = sim::plug(meter_with(50));
    connect();
    sim::meter(meter).faults.replyDelayMs = 150;
    set_fast_read(true, 1000);
    w.use_steady_clock();
    Read_btnClick(w);
    w.run_until(w.now + 30000, [] { return recordIndex >= 3; });
    ASSERT_TRUE(read_thread_running());
    const std::int64_t start = VirtualWindow::steady_ms();
    read_thread_stop();
    EXPECT_LT(VirtualWindow::steady_ms() - start, 1000);
    EXPECT_FALSE(read_thread_running());
    const std::size_t sent = sim::written_reports(meter).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim::written_reports(meter).size(), sent);
    set_fast_read(false);
}

} // namespace
