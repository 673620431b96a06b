/*
 * Exercises the connect button's two roles against the simulated USB bus. With no connection, a
 * click opens the meter and runs the Connect_Timer, which sends link checks until one is answered
 * or four go unanswered; while connected, a click disconnects at once. A device change disconnects
 * only when the connected meter is gone, replaced or reported removed, and a channel that fails
 * during another sequence counts as one. The tests also check the status that names a connect
 * failure's cause and the vendor and product IDs that can be set at run time.
 */
#include "tests/sequencer/sequencer_fixture.h"

using ConnectSequence = SequenceTest;

TEST_F(ConnectSequence, SilentMeterGetsFourLinkChecksAndFailsAtThe38thTick) {
    sim::Meter m = meter_with(0);
    // The meter answers nothing from its first command on.
    m.faults.silentFromCommand = 1;
    const int meter = sim::plug(m);

    Connect_btnClick(w);
    // The channel is opened at tick 1, so the first link check goes out at tick 2 and each retry
    // 12 ticks later.
    EXPECT_EQ(write_ticks_until_message(SeqTimer::Connect_Timer, meter),
              (std::vector<int>{2, 14, 26, 38}));
    EXPECT_EQ(w.ticks(SeqTimer::Connect_Timer), 38);
    // 38 ticks in 3800 ms makes each Connect_Timer tick 100 ms.
    EXPECT_EQ(w.now, 3800);
    EXPECT_EQ(w.last_message(), "Connect Fail!!!");
    EXPECT_FALSE(w.timer_on(SeqTimer::Connect_Timer));
    EXPECT_EQ(commands_sent(meter), std::vector<std::uint8_t>(4, CMD_LINK_CHECK));
    // Every retry repeats the same eight bytes, starting at offset 2 of the report.
    for (const auto& report : sim::written_reports(meter)) {
        EXPECT_EQ(std::vector<std::uint8_t>(report.begin() + 2, report.begin() + 10),
                  (std::vector<std::uint8_t>{0x51, 0xBA, 0, 0, 0, 0, 0xA3, 0xAE}));
    }
    EXPECT_FALSE(isConnected);
    // The failure puts connectStep back to 0, where a fresh click starts.
    EXPECT_EQ(connectStep, 0);
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    EXPECT_FALSE(w.is_enabled(Control::Read_btn));
    EXPECT_EQ(w.connectCaption, "Connect");
}

TEST_F(ConnectSequence, NoMeterFailsAtTheFirstTick) {
    // Only a device that is not the meter is on the bus, so the open fails on the first tick
    // without writing anything.
    sim::plug(sim::other_device());

    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect Fail!!!");
    EXPECT_EQ(w.ticks(SeqTimer::Connect_Timer), 1);
    EXPECT_FALSE(w.timer_on(SeqTimer::Connect_Timer));
}

TEST_F(ConnectSequence, PromptReplyConnectsAndEnablesTheControls) {
    const int meter = sim::plug(meter_with(3));
    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect OK!!!");
    // Opened at tick 1, link check at tick 2, reply polled at 300 ms,
    // seen by tick 4.
    EXPECT_EQ(w.now, 400);
    EXPECT_TRUE(isConnected);
    EXPECT_EQ(w.connectCaption, "Disonnect");
    EXPECT_FALSE(w.timer_on(SeqTimer::Connect_Timer));
    for (Control c :
         {Control::Connect_btn, Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_TRUE(w.is_enabled(c));
    }
    EXPECT_EQ(commands_sent(meter), std::vector<std::uint8_t>{CMD_LINK_CHECK});
}

TEST_F(ConnectSequence, DoubleClickStartsOneSequence) {
    const int meter = sim::plug(meter_with(0));
    Connect_btnClick(w);
    // The second click comes 50 ms in, while the first sequence runs, and is ignored. Only one
    // report is written, and a single message appears even 5000 ms later.
    w.run_for(50);
    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect OK!!!");
    EXPECT_EQ(w.now, 400);
    EXPECT_EQ(sim::written_reports(meter).size(), 1u);
    w.run_for(5000);
    EXPECT_EQ(w.messages.size(), 1u);
}

TEST_F(ConnectSequence, ClickWhileConnectedDisconnects) {
    const int meter = sim::plug(meter_with(0));
    connect();
    // The disconnect is synchronous: the message is there without running the clock.
    Connect_btnClick(w);
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
    EXPECT_FALSE(isConnected);
    EXPECT_EQ(w.connectCaption, "Connect");
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    EXPECT_FALSE(w.is_enabled(Control::unit_Combo));
    EXPECT_FALSE(w.is_enabled(Control::Read_btn));
    EXPECT_TRUE(w.is_enabled(Control::ClearMemory)); // left as it was
    const std::uint8_t link[] = {0x51, 0xBA, 0, 0, 0, 0, 0xA3, 0xAE};
    // After the disconnect the write is refused and never reaches the meter, which holds only the
    // connect's report.
    EXPECT_FALSE(write_report(link, sizeof link));
    EXPECT_EQ(sim::written_reports(meter).size(), 1u);
}

TEST_F(ConnectSequence, DeviceChangeDisconnectsOnlyWhenTheMeterIsGone) {
    const int meter = sim::plug(meter_with(0));
    device_change(w); // not connected: nothing
    EXPECT_TRUE(w.messages.empty());

    connect();
    // A device with other IDs coming and going leaves the connection alone; the only message is
    // still the connect's.
    const int other = sim::plug(sim::other_device(0x0781, 0x5567));
    device_change(w);
    sim::unplug(other);
    device_change(w);
    EXPECT_TRUE(isConnected);
    EXPECT_EQ(w.messages.size(), 1u);

    // Removing the meter itself disconnects and leaves only Connect_btn enabled.
    sim::unplug(meter);
    device_change(w);
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
    EXPECT_FALSE(isConnected);
    EXPECT_EQ(w.connectCaption, "Connect");
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    for (Control c : {Control::unit_Combo, Control::Read_btn, Control::ClearMemory}) {
        EXPECT_FALSE(w.is_enabled(c));
    }
}

TEST_F(ConnectSequence, ReplyLeftFromAnEarlierExchangeDoesNotConnect) {
    const int meter = sim::plug(meter_with(0));
    connect();
    Connect_btnClick(w); // disconnect; replyReady is still set from the connect
    ASSERT_TRUE(replyReady);
    // Command 2, the new link check, goes unanswered. The flag left from the first connect must
    // not be taken for its reply, so the connect fails.
    sim::meter(meter).faults.silentFromCommand = 2;

    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect Fail!!!");
    EXPECT_FALSE(isConnected);
}

TEST_F(ConnectSequence, AccessDeniedFailsAndTellsTheUserAboutTheUdevRule) {
    sim::Meter m = meter_with(0);
    m.faults.denyAccess = true;
    const int meter = sim::plug(m);
    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect Fail!!!");
    // The status is built from the IDs in use, so the hint names the device the window searched
    // for.
    EXPECT_EQ(w.status, access_denied_status(device_ids()));

    // Rule installed: the next connect succeeds and the hint goes away.
    sim::meter(meter).faults.denyAccess = false;
    connect();
    EXPECT_EQ(w.status, "");
}

// After "Connect Fail!!!" the status names which of the causes it was; the
// next connect that succeeds clears it.
TEST_F(ConnectSequence, FailedConnectNamesTheCause) {
    struct Case {
        const char* name;
        bool plugged;
        bool denyAccess;
        bool silent;
        std::string status;
    };
    // Expected status per cause; the no-meter text names the build's IDs.
    const Case cases[] = {
        {"no meter", false, false, false,
         "No meter " + format_usb_id({kDeviceVendorId, kDeviceProductId}) +
             ": kx2740 config meter.id VVVV:PPPP, man kx2740"},
        {"access denied", true, true, false,
         "Access denied: sudo kx2740 udev-rule --install (man kx2740)"},
        {"no answer", true, false, true, "The meter did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Each case starts from a fresh fixture.
        SetUp();
        sim::Meter m = meter_with(0);
        m.faults.denyAccess = c.denyAccess;
        if (c.silent) {
            m.faults.silentFromCommand = 1;
        }
        // With no meter, an unrelated device is plugged so the bus is not empty.
        const int meter = c.plugged ? sim::plug(m) : sim::plug(sim::other_device());
        Connect_btnClick(w);
        ASSERT_TRUE(w.run_until_message());
        EXPECT_EQ(w.last_message(), "Connect Fail!!!");
        EXPECT_EQ(w.status, c.status);

        // In the no-meter case a working meter is plugged; otherwise the faults are lifted from
        // the same meter. Either way, the successful connect must empty the status.
        const int good = c.plugged ? meter : sim::plug(meter_with(0));
        sim::meter(good).faults.denyAccess = false;
        sim::meter(good).faults.silentFromCommand.reset();
        connect();
        EXPECT_EQ(w.status, "");
    }
}

TEST_F(ConnectSequence, MeterRepluggedWhileNobodyLookedDisconnects) {
    const int meter = sim::plug(meter_with(0));
    connect();
    // Unplugged and plugged in again on the same node before the window
    // looked: the path is back, the device is a new one.
    const int again = sim::replug(meter);
    // replug keeps the node path but makes a new device, so the path alone cannot tell the change;
    // device_change must still disconnect.
    ASSERT_EQ(sim::meter(again).path, sim::meter(meter).path);
    device_change(w);
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
    EXPECT_FALSE(isConnected);
    // The new device connects and clears.
    connect();
    ClearMemoryClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Clear OK!!!");
}

TEST_F(ConnectSequence, RemovalEventForTheMeterDisconnectsEvenWithThePathBack) {
    const int meter = sim::plug(meter_with(0));
    connect();
    // A removal event recorded for the meter's path is enough to disconnect, even though the path
    // exists again when device_change looks.
    note_node_removed(sim::meter(meter).path);
    device_change(w);
    EXPECT_EQ(w.last_message(), "DisConnect OK!!!");
}

TEST_F(ConnectSequence, ChannelErrorWithoutANotificationCountsAsADeviceChange) {
    const int meter = sim::plug(meter_with(3));
    connect();
    // Gone without a word from udev: the next poll fails.
    sim::unplug(meter);
    // The read's first poll of the channel fails, and that failure is handled as a device change,
    // so the disconnect message comes just before Read Fail.
    Read_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    ASSERT_GE(w.messages.size(), 2u);
    EXPECT_EQ(w.messages[w.messages.size() - 2].text, "DisConnect OK!!!");
    EXPECT_EQ(w.last_message(), "Read Fail!!!");
    EXPECT_TRUE(w.is_enabled(Control::Connect_btn));
    EXPECT_FALSE(w.is_enabled(Control::Read_btn));
    EXPECT_EQ(w.connectCaption, "Connect");
}

TEST_F(ConnectSequence, RunTimeIdsReplaceTheBuildSettings) {
    // A meter with other IDs than the build's is found once they are set,
    // and the meter with the build's IDs is then passed over.
    sim::plug(meter_with(0));
    sim::Meter other = meter_with(0);
    other.vendorId = 0x16C0;
    other.productId = 0x05DF;
    const int wanted = sim::plug(other);
    // The IDs set at run time replace the build's for the next search. The meter with the build's
    // IDs, plugged first, is passed over, and only the wanted one gets the link check.
    set_device_ids({0x16C0, 0x05DF});

    Connect_btnClick(w);
    ASSERT_TRUE(w.run_until_message());
    EXPECT_EQ(w.last_message(), "Connect OK!!!");
    EXPECT_EQ(commands_sent(wanted), std::vector<std::uint8_t>{CMD_LINK_CHECK});

    // reset_sequencer puts the build's IDs back.
    reset_sequencer();
    EXPECT_EQ(device_ids().vendor, kDeviceVendorId);
    EXPECT_EQ(device_ids().product, kDeviceProductId);
}
