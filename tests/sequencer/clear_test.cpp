/*
 * Drives the ClearMemory sequence against the simulated meter. A click starts the Delete_Timer,
 * which sends a link check and then the clear command. The tests check the retry ticks, the final
 * message and status, the records left in the meter and which controls end up enabled. Each test
 * connects through the fixture first, so the meter's command count already includes the connect's
 * link check. The ClearQuestion fixture adds the confirmation asked before erasing and resets the
 * workbook globals a read leaves set.
 */
#include "export/excel_export.h"
#include "sequencer/sequencer_rules.h"
#include "tests/export/recording_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

using ClearSequence = SequenceTest;

TEST_F(ClearSequence, SilentMeterGetsFourLinkChecksAndFailsAtThe38thTick) {
    const int meter = sim::plug(meter_with(5));
    connect();
    const std::size_t before = sim::written_reports(meter).size();
    // The meter is silent from the first report written after the connect, so the clear's own link
    // check is never answered and the clear command never goes out.
    sim::meter(meter).faults.silentFromCommand = static_cast<int>(before) + 1;

    ClearMemoryClick(w);
    const std::int64_t clicked = w.now;
    // Ticks are counted from the click: with first taken here, a write on the click's first tick
    // reads as 1.
    const int first = w.ticks(SeqTimer::Delete_Timer);
    std::vector<int> ticks = write_ticks_until_message(SeqTimer::Delete_Timer, meter);
    for (int& t : ticks) {
        t -= first;
    }
    // Four link checks go out, 12 ticks apart.
    EXPECT_EQ(ticks, (std::vector<int>{1, 13, 25, 37}));
    EXPECT_EQ(w.ticks(SeqTimer::Delete_Timer) - first, 38);
    // 38 ticks in 3800 ms makes each Delete_Timer tick 100 ms of the fixture clock.
    EXPECT_EQ(w.now - clicked, 3800);
    EXPECT_EQ(w.last_message(), "Clear Fail!!!");
    // All five records remain, since the clear command was never sent.
    EXPECT_EQ(sim::meter(meter).records.size(), 5u);
    EXPECT_FALSE(w.timer_on(SeqTimer::Delete_Timer));
}

TEST_F(ClearSequence, SuccessEmptiesTheMeterAndEnablesTheControls) {
    const int meter = sim::plug(meter_with(7));
    connect();
    ClearMemoryClick(w);
    // While the clear runs, all four controls are disabled; the same four are enabled again on
    // success.
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_FALSE(w.is_enabled(c));
    }
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear OK!!!");
    EXPECT_EQ(w.status, "Clear OK");
    EXPECT_TRUE(sim::meter(meter).records.empty());
    // The successful exchange consumes the reply flag, so no reply is left over for a later
    // command.
    EXPECT_FALSE(replyReady);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_TRUE(w.is_enabled(c));
    }
    const auto sent = commands_sent(meter);
    // The clear ends with a link check followed by the clear command; any earlier entries belong
    // to the connect.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.end() - 2, sent.end()),
              (std::vector<std::uint8_t>{CMD_LINK_CHECK, CMD_CLEAR_MEMORY}));
}

TEST_F(ClearSequence, ClearReplyWithoutEndMarkSendsTheClearCommandAgain) {
    const int meter = sim::plug(meter_with(2));
    connect();
    // Commands so far: the connect's link check. Then the clear's link
    // check (2) and the clear command (3), whose reply lacks the mark.
    sim::meter(meter).faults.wrongMarkOnCommand = 3;
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear OK!!!");
    // The clear command whose reply lacked the end mark is sent once more, and the second answer
    // is accepted.
    EXPECT_EQ(commands_sent(meter),
              (std::vector<std::uint8_t>{CMD_LINK_CHECK, CMD_LINK_CHECK, CMD_CLEAR_MEMORY,
                                         CMD_CLEAR_MEMORY}));
}

TEST_F(ClearSequence, FailureLocksTheWindowUntilTheMeterGoesAway) {
    const int meter = sim::plug(meter_with(1));
    connect();
    // Every write fails from here on, so the clear cannot reach the meter.
    sim::meter(meter).faults.failWrites = true;
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear Fail!!!");
    // A second of clock later the controls are still disabled; after the failed clear, only a
    // device change that finds the meter gone releases them.
    w.run_for(1000);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_FALSE(w.is_enabled(c));
    }
    sim::unplug(meter);
    device_change(w);
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    EXPECT_FALSE(w.is_enabled(Control::Read_btn));
}

// ClearMemory asks first unless a read of this connection finished and
// nothing disconnected since.
class ClearQuestion : public SequenceTest {
  protected:
    // sheetRow and the workbook references are globals that a read leaves set. Resetting them lets
    // the next test, or the next case of a loop that calls TearDown and SetUp, start with no
    // workbook at the first record row.
    void TearDown() override {
        release_excel_refs();
        sheetRow = FIRST_RECORD_ROW;
        SequenceTest::TearDown();
    }
    // Allows up to 600000 ms of clock and stops as soon as the ReadRecordTimer is off; readRunning
    // must be cleared by then.
    void read_all() {
        Read_btnClick(w);
        w.run_until(w.now + 600000, [this] { return !w.timer_on(SeqTimer::ReadRecordTimer); });
        ASSERT_FALSE(readRunning);
    }
    // A click while connected disconnects at once, so the message can be checked before
    // reconnecting.
    void disconnect_and_connect() {
        Connect_btnClick(w);
        ASSERT_EQ(w.last_message(), "DisConnect OK!!!");
        connect();
    }
    // Records the workbook calls a read makes; fail_every_call makes a read fail through it.
    recording::RecordingProvider excel;
};

TEST_F(ClearQuestion, CancelLeavesEverythingAsBeforeTheClick) {
    const int meter = sim::plug(meter_with(3));
    connect();
    w.status = "before";
    const std::size_t writes = sim::written_reports(meter).size();
    const std::size_t messages = w.messages.size();
    // The user answers no.
    w.eraseAnswer = false;
    ClearMemoryClick(w);
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(w.questions[0].text, "ClearMemory erases every record in the meter. No complete "
                                   "read was made since connecting. Erase them?");
    // Declining starts nothing: there is no timer and no running flag, and five seconds later no
    // report has been written, no message shown, and the status, records and controls are
    // unchanged.
    EXPECT_FALSE(w.timer_on(SeqTimer::Delete_Timer));
    EXPECT_FALSE(clearRunning);
    w.run_for(5000);
    EXPECT_EQ(sim::written_reports(meter).size(), writes);
    EXPECT_EQ(w.messages.size(), messages);
    EXPECT_EQ(w.status, "before");
    EXPECT_EQ(sim::meter(meter).records.size(), 3u);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_TRUE(w.is_enabled(c));
    }
}

// When the question is asked, for the states a connection can be in.
TEST_F(ClearQuestion, AskedUnlessAReadOfThisConnectionFinished) {
    struct Case {
        const char* name;
        int records;
        bool readFirst;
        bool reconnect;
        bool failRead;
        bool asked;
    };
    // Only a read that finished on the current connection suppresses the question. A read of zero
    // records counts as finished, while a failed read or a reconnect brings the question back.
    const Case cases[] = {
        {"fresh connection", 3, false, false, false, true},
        {"after Read Finish", 3, true, false, false, false},
        {"after Empty Record Read Finish", 0, true, false, false, false},
        {"after a read that failed", 3, true, false, true, true},
        {"read, then disconnected and connected again", 3, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture.
        TearDown();
        SetUp();
        const int meter = sim::plug(meter_with(c.records));
        connect();
        if (c.readFirst) {
            if (c.failRead) {
                excel.fail_every_call();
            }
            read_all();
            // The workbook stops failing before the clear, so the failed read does not affect the
            // later steps.
            excel.stop_failing();
        }
        if (c.reconnect) {
            disconnect_and_connect();
        }
        // Only the question from this click is counted.
        w.questions.clear();
        ClearMemoryClick(w);
        EXPECT_EQ(w.questions.size(), c.asked ? 1u : 0u);
        // Asked or not, the clear runs to Clear OK, so the fixture's default answer accepts.
        ASSERT_TRUE(w.run_until_message());
        EXPECT_EQ(w.last_message(), "Clear OK!!!");
        EXPECT_TRUE(sim::meter(meter).records.empty());
    }
}

TEST_F(ClearQuestion, MeterGoingAwayWhileAskedClearsNothing) {
    const int meter = sim::plug(meter_with(2));
    connect();
    // The device change arrives while the question is shown, so the meter is gone by the time the
    // click handler resumes.
    w.onQuestion = [&] {
        sim::unplug(meter);
        device_change(w);
    };
    ClearMemoryClick(w);
    // The click ends with the disconnect and never starts the Delete_Timer; ClearMemory is
    // disabled along with the connection.
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
    EXPECT_FALSE(w.timer_on(SeqTimer::Delete_Timer));
    EXPECT_FALSE(clearRunning);
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    EXPECT_FALSE(w.is_enabled(Control::ClearMemory));
}
