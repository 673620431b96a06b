#include "sequencer_fixture.h"

using ClearSequence = SequenceTest;

TEST_F(ClearSequence, SilentMeterGetsFourLinkChecksAndFailsAtThe38thTick) {
    const int meter = sim::plug(meter_with(5));
    connect();
    const std::size_t before = sim::written_reports(meter).size();
    sim::meter(meter).faults.silentFromCommand = static_cast<int>(before) + 1;

    ClearMemoryClick(w);
    const std::int64_t clicked = w.now;
    const int first = w.ticks(SeqTimer::Delete_Timer);
    std::vector<int> ticks = write_ticks_until_message(SeqTimer::Delete_Timer, meter);
    for (int& t : ticks) {
        t -= first;
    }
    EXPECT_EQ(ticks, (std::vector<int>{1, 13, 25, 37}));
    EXPECT_EQ(w.ticks(SeqTimer::Delete_Timer) - first, 38);
    EXPECT_EQ(w.now - clicked, 3800);
    EXPECT_EQ(w.last_message(), "Clear Fail!!!");
    EXPECT_EQ(sim::meter(meter).records.size(), 5u);
    EXPECT_FALSE(w.timer_on(SeqTimer::Delete_Timer));
}

TEST_F(ClearSequence, SuccessEmptiesTheMeterAndEnablesTheControls) {
    const int meter = sim::plug(meter_with(7));
    connect();
    ClearMemoryClick(w);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_FALSE(w.is_enabled(c));
    }
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear OK!!!");
    EXPECT_EQ(w.status, "Clear OK");
    EXPECT_TRUE(sim::meter(meter).records.empty());
    EXPECT_FALSE(replyReady);
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_TRUE(w.is_enabled(c));
    }
    const auto sent = commands_sent(meter);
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
    EXPECT_EQ(commands_sent(meter),
              (std::vector<std::uint8_t>{CMD_LINK_CHECK, CMD_LINK_CHECK, CMD_CLEAR_MEMORY,
                                         CMD_CLEAR_MEMORY}));
}

TEST_F(ClearSequence, FailureLocksTheWindowUntilTheMeterGoesAway) {
    const int meter = sim::plug(meter_with(1));
    connect();
    sim::meter(meter).faults.failWrites = true;
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear Fail!!!");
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
