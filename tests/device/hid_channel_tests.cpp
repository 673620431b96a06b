// The production HidChannel against the simulated meter.
#include "tests/device/device_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>

using HidChannel = DeviceTest;

// The frame goes out as exactly one report of REPORT_SIZE bytes. Byte 0 is set to 0x3F, byte 1 is
// the frame length (8 here), the frame follows from byte 2, and the rest is zeros.
TEST_F(HidChannel, WriteReportSends64BytesIdLengthPayloadAndZeros) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    const Bytes frame = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(send(frame));

    Bytes expected(REPORT_SIZE, 0);
    expected[0] = 0x3F;
    expected[1] = 0x08;
    std::copy(frame.begin(), frame.end(), expected.begin() + 2);
    ASSERT_EQ(sim::written_reports(m).size(), 1u);
    EXPECT_EQ(sim::written_reports(m)[0], expected);
}

// With two header bytes in front of it, 62 is the largest payload a 64-byte report holds. The
// 63-byte write is refused and nothing reaches the meter for it. So the one recorded report has
// length byte 62 and ends, at index 63, with the last payload byte.
TEST_F(HidChannel, WriteReportTakes62BytesAndRefuses63) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    const Bytes big(63, 0x11);
    EXPECT_TRUE(write_report(big.data(), 62));
    EXPECT_FALSE(write_report(big.data(), 63));
    ASSERT_EQ(sim::written_reports(m).size(), 1u);
    EXPECT_EQ(sim::written_reports(m)[0][1], 62);
    EXPECT_EQ(sim::written_reports(m)[0][63], 0x11);
}

// Filling dst with 0xEE first makes any write into it visible. A result of 0 must come with every
// byte untouched.
TEST_F(HidChannel, PollWithNothingWaitingReturns0AndLeavesDstUnchanged) {
    sim::plug(kx2740());
    ASSERT_TRUE(connect());
    Report dst;
    dst.fill(0xEE);
    EXPECT_EQ(poll_report(dst), 0);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == 0xEE; }));
}

// Milliseconds of real time that `call` takes.
double real_ms(const std::function<void()>& call) {
    // The steady clock is used so that a change of the wall clock during the call cannot shorten
    // or stretch the measurement.
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST_F(HidChannel, OnTheSteadyClockAReadWithNothingWaitingWaitsOutItsTime) {
    // As a device node does: what the poll test below bounds is real waiting.
    sim::set_clock(nullptr);
    sim::plug(kx2740());
    ASSERT_TRUE(connect());
    Report dst;
    // The read must return 0 and must have held its caller for at least the full 40 ms of real
    // time, not returned early.
    EXPECT_GE(real_ms([&] { EXPECT_EQ(wait_report(dst, 40), 0); }), 40.0);
}

TEST_F(HidChannel, APollWithNothingWaitingHoldsItsCallerAboutAMillisecond) {
    // The reply poll runs on the window's thread ten times a second while a
    // command is answered: a poll that waited 100 ms would hold the window
    // for most of every second. The median of 20 polls, on real time,
    // allows for a loaded machine.
    sim::set_clock(nullptr);
    sim::plug(kx2740());
    ASSERT_TRUE(connect());
    std::vector<double> took;
    for (int i = 0; i < 20; ++i) {
        Report dst;
        took.push_back(real_ms([&] { EXPECT_EQ(poll_report(dst), 0); }));
    }
    // nth_element places the eleventh smallest of the 20 timings at index 10. A few slow polls on
    // a busy machine therefore cannot fail the test, while a poll that regularly waits would.
    std::nth_element(took.begin(), took.begin() + 10, took.end());
    EXPECT_LE(took[10], 20.0) << "median of 20 polls, in ms";
}

// The length byte says 5, yet all 62 payload bytes land at the start of dst. The result is the
// length byte, not the number of bytes copied.
TEST_F(HidChannel, ReportWithLengthByte5Returns5AndCopiesAll62PayloadBytes) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    Bytes payload(62);
    std::iota(payload.begin(), payload.end(), std::uint8_t{1});
    sim::inject_report(m, 5, payload);

    Report dst;
    dst.fill(0xEE);
    EXPECT_EQ(poll_report(dst), 5);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), dst.begin()));
    EXPECT_EQ(dst[62], 0xEE); // bytes 62..63 are the caller's
    EXPECT_EQ(dst[63], 0xEE);
}

TEST_F(HidChannel, ZeroLengthReportIsConsumedPayloadCopiedResult0) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    const Bytes payload = {0x51, 0xBA, 0, 0, 0, 0, 0xA5};
    sim::inject_report(m, 0, payload);

    Report dst;
    // A report whose length byte is 0 still has its payload copied. It is also taken off the
    // queue, so the next poll below finds nothing and leaves dst as filled.
    EXPECT_EQ(poll(dst), 0);
    EXPECT_EQ(dst[1], 0xBA);
    EXPECT_EQ(dst[6], 0xA5);
    dst.fill(0xEE);
    EXPECT_EQ(poll_report(dst), 0); // gone: nothing more to read
    EXPECT_EQ(dst[0], 0xEE);
}

// With nothing plugged in, the open fails as NotFound and no handle is left open behind it.
TEST_F(HidChannel, WithNoHidDevicesOpenFailsAsNotFound) {
    EXPECT_FALSE(connect());
    EXPECT_FALSE(deviceAttached);
    EXPECT_EQ(last_open_problem(), OpenProblem::NotFound);
    EXPECT_EQ(sim::open_handle_count(), 0);
}

TEST_F(HidChannel, OfTwoMatchingMetersTheFirstIsOpenedAndTheOtherNot) {
    const int first = sim::plug(kx2740());
    const int second = sim::plug(kx2740());
    ASSERT_NE(sim::meter(first).path, sim::meter(second).path);
    ASSERT_TRUE(connect());
    EXPECT_EQ(sim::open_handle_count(), 2); // write and read channel, one node
    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_EQ(sim::written_reports(first).size(), 1u);
    EXPECT_TRUE(sim::written_reports(second).empty());
    // Unplugging the meter that was not opened does not affect the presence of the one that was.
    sim::unplug(second);
    EXPECT_TRUE(opened_device_present());
}

// The non-matching device is listed first but passed over. It receives nothing, and the two open
// handles belong to the meter.
TEST_F(HidChannel, NonMatchingDeviceBeforeTheMeterIsSkipped) {
    const int mouse = sim::plug(sim::other_device());
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    EXPECT_EQ(sim::open_handle_count(), 2);
    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_TRUE(sim::written_reports(mouse).empty());
    EXPECT_EQ(sim::written_reports(m).size(), 1u);
}

TEST_F(HidChannel, ListingComparesBothIdsExactly) {
    // The library's enumeration takes a 0 as "any"; a meter is a device
    // whose IDs equal both halves.
    sim::plug(sim::other_device(0x046D, 0xC077));
    sim::plug(sim::other_device(0x046D, 0x0000));
    // A product ID of 1 matches neither device.
    EXPECT_TRUE(list_hid_interfaces(0x046D, 0x0001).empty());
    // A product ID of 0 is taken literally: it finds only the device whose product ID is 0x0000,
    // not the one with 0xC077.
    ASSERT_EQ(list_hid_interfaces(0x046D, 0x0000).size(), 1u);
    EXPECT_EQ(list_hid_interfaces(0x046D, 0x0000)[0].productId, 0x0000);
    EXPECT_EQ(list_hid_interfaces(0, 0).size(), 2u); // every device
    // A vendor ID of 0 opens nothing, even though a device with product 0xC077 is plugged in.
    EXPECT_FALSE(open_device(0x0000, 0xC077));
}

// A meter that cannot be opened for lack of permission is reported as AccessDenied rather than
// NotFound, and it leaves no handle open.
TEST_F(HidChannel, MeterWithoutPermissionIsReportedAsAccessDenied) {
    sim::Meter denied = kx2740();
    denied.faults.denyAccess = true;
    sim::plug(denied);
    EXPECT_FALSE(connect());
    EXPECT_EQ(last_open_problem(), OpenProblem::AccessDenied);
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// A denied interface ahead of a usable one is skipped without leaving a problem behind. The
// problem stays None, and the frame reaches only the second meter.
TEST_F(HidChannel, InterfaceThatCannotBeOpenedCountsAsNotMatching) {
    sim::Meter denied = kx2740();
    denied.faults.denyAccess = true;
    const int a = sim::plug(denied);
    const int b = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    EXPECT_EQ(last_open_problem(), OpenProblem::None);
    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_TRUE(sim::written_reports(a).empty());
    EXPECT_EQ(sim::written_reports(b).size(), 1u);
}

TEST_F(HidChannel, AfterCloseDeviceWriteFailsAndPollReturns0) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(send(LINK_CHECK));
    close_device();
    EXPECT_FALSE(deviceAttached);
    EXPECT_EQ(sim::open_handle_count(), 1); // the read channel stays until reopened
    EXPECT_FALSE(send(LINK_CHECK));
    EXPECT_EQ(sim::written_reports(m).size(), 1u);
    Report dst;
    dst.fill(0xEE);
    EXPECT_EQ(poll_report(dst), 0); // a reply is waiting, but detached
    EXPECT_EQ(dst[0], 0xEE);
    // release_device closes the read channel that close_device kept, bringing the count to 0.
    release_device();
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// Each step acts on the state the steps before it left, so their order matters. After every step
// the handle count must match, and no enumeration may remain open.
TEST_F(HidChannel, NoHandleLeaksOverConnectsFailuresAndDisconnects) {
    int m = sim::plug(kx2740());
    struct Step {
        std::string what;
        std::function<void()> act;
        int handlesAfter;
    };
    // The counts say: a connect holds two handles, a repeated connect adds none, and a close keeps
    // one. A connect that finds no usable meter, gone or denied, leaves none.
    const std::vector<Step> steps = {
        {"connect", [] { connect(); }, 2},
        {"connect again without close", [] { connect(); }, 2},
        {"close", [] { close_device(); }, 1},
        {"connect after close", [] { connect(); }, 2},
        {"unplug", [&] { sim::unplug(m); }, 2},
        {"connect with the meter gone", [] { connect(); }, 0},
        {"close while detached", [] { close_device(); }, 0},
        {"plug without permission, connect",
         [&] {
             sim::Meter d = kx2740();
             d.faults.denyAccess = true;
             m = sim::plug(d);
             connect();
         },
         0},
        {"permission granted, connect",
         [&] {
             // The permission is changed on the meter that is still plugged in, so the next
             // connect opens that same meter.
             sim::meter(m).faults.denyAccess = false;
             connect();
         },
         2},
        {"close, unplug, close",
         [&] {
             close_device();
             sim::unplug(m);
             close_device();
         },
         1},
        {"plug, connect",
         [&] {
             m = sim::plug(kx2740());
             connect();
         },
         2},
        {"release", [] { release_device(); }, 0},
        {"release twice", [] { release_device(); }, 0},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(sim::open_handle_count(), s.handlesAfter) << "after " << s.what;
        EXPECT_EQ(sim::open_enumeration_count(), 0) << "after " << s.what;
    }
}

TEST_F(HidChannel, UnplugMakesReadAndWriteFailAndTheDeviceAbsent) {
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    EXPECT_TRUE(opened_device_present());
    EXPECT_FALSE(channel_fault_seen());

    sim::unplug(m);
    // Presence drops as soon as the meter is unplugged, before any read or write notices.
    EXPECT_FALSE(opened_device_present());
    Report dst;
    dst.fill(0xEE);
    // The failed poll returns 0 without touching dst, and it records a channel fault. The failed
    // send after it keeps the fault set.
    EXPECT_EQ(poll_report(dst), 0);
    EXPECT_EQ(dst[0], 0xEE);
    EXPECT_TRUE(channel_fault_seen());
    EXPECT_FALSE(send(LINK_CHECK));
    EXPECT_TRUE(channel_fault_seen());
}

TEST_F(HidChannel, FailingWriteReturnsFalseAndIsAFault) {
    sim::Meter broken = kx2740();
    // Every write to this meter fails, so the first send is the fault.
    broken.faults.failWrites = true;
    sim::plug(broken);
    ASSERT_TRUE(connect());
    EXPECT_FALSE(send(LINK_CHECK));
    EXPECT_TRUE(channel_fault_seen());
    ASSERT_TRUE(connect()); // a new connection starts without the fault
    EXPECT_FALSE(channel_fault_seen());
}

TEST_F(HidChannel, ReplyIsReadableOnceItsDelayHasPassed) {
    sim::Meter slow = kx2740();
    slow.faults.replyDelayMs = 50;
    sim::plug(slow);
    ASSERT_TRUE(connect());
    // nowMs is the time the reply delay is measured against. A reply sent at 1000 with a 50 ms
    // delay is hidden at 1049 and readable at exactly 1050.
    nowMs = 1000;
    ASSERT_TRUE(send(LINK_CHECK));
    Report reply;
    nowMs = 1049;
    EXPECT_EQ(poll(reply), 0);
    nowMs = 1050;
    EXPECT_EQ(poll(reply), 8);
    EXPECT_EQ(reply[1], 0xBA);
}

TEST_F(HidChannel, MeterRepluggedOnTheSameNodeIsNotTheOpenedOne) {
    set_node_identity_reader(sim::node_identity);
    const int m = sim::plug(kx2740());
    sim::plug(sim::other_device());
    ASSERT_TRUE(connect());
    const std::string path = sim::meter(m).path;
    EXPECT_TRUE(opened_device_present());

    // Another node's removal does not concern the meter; its own does, even
    // when the path is back by the time anyone looks.
    note_node_removed("/dev/hidraw-elsewhere");
    EXPECT_TRUE(opened_device_present());
    // replug puts the meter back at the same path but with a new identity, which is enough to
    // count as a different device.
    const int again = sim::replug(m);
    ASSERT_EQ(sim::meter(again).path, path);
    EXPECT_FALSE(opened_device_present()); // same path, new identity

    ASSERT_TRUE(connect()); // the new device is opened
    EXPECT_TRUE(opened_device_present());
    note_node_removed(path);
    EXPECT_FALSE(opened_device_present()); // removal reported, path still listed
    ASSERT_TRUE(connect());
    EXPECT_TRUE(opened_device_present()); // a new open forgets the removal
    set_node_identity_reader({});
}

TEST_F(HidChannel, WithoutAnIdentityThePathAndRemovalEventsDecide) {
    // The simulated nodes have no sysfs entry: the system reader knows
    // nothing of them.
    const int m = sim::plug(kx2740());
    ASSERT_TRUE(connect());
    // The system reader returns an empty identity for a simulated path. Presence then rests on the
    // path still being listed and on any removal note.
    EXPECT_EQ(system_node_identity(sim::meter(m).path), "");
    EXPECT_TRUE(opened_device_present());
    note_node_removed(sim::meter(m).path);
    EXPECT_FALSE(opened_device_present());
}

TEST(NodeIdentity, SysfsDeviceAndUsbNumbersTellPluggingsApart) {
    char tmpl[] = "/tmp/kx-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    // plug_at builds a fake sysfs tree. It makes a USB device directory holding busnum and devnum,
    // an interface and HID directory under it ending in hidraw3, and a dev/char/240:3 link to that
    // node. Any earlier link is removed first, so the same major:minor can be plugged again.
    const auto plug_at = [&](const std::string& hid, const std::string& devnum) {
        const auto usb = root / "devices/pci0000:00/usb1/1-2";
        const auto node = usb / "1-2:1.0" / hid / "hidraw/hidraw3";
        std::filesystem::create_directories(node);
        std::ofstream(usb / "busnum") << "1\n";
        std::ofstream(usb / "devnum") << devnum << "\n";
        std::filesystem::create_directories(root / "dev/char");
        std::filesystem::remove(root / "dev/char/240:3");
        std::filesystem::create_directory_symlink(node, root / "dev/char/240:3");
        return node.string();
    };
    const std::string first = plug_at("0003:1209:0001.0005", "7");
    const std::string id = sysfs_node_identity(root.string(), 240, 3);
    // The identity joins the major:minor, the resolved node path and "usb bus:devnum", which here
    // is 1:7.
    EXPECT_EQ(id, "240:3 " + first + " usb 1:7");
    // Reading the same plugging twice gives the same identity.
    EXPECT_EQ(sysfs_node_identity(root.string(), 240, 3), id);
    // Plugged in again: the kernel numbers the HID device and the USB device anew.
    plug_at("0003:1209:0001.0006", "8");
    // The new HID directory name and devnum make the identity differ, even at the same
    // major:minor.
    EXPECT_NE(sysfs_node_identity(root.string(), 240, 3), id);
    EXPECT_EQ(sysfs_node_identity(root.string(), 240, 4), "240:4"); // no such node
    std::filesystem::remove_all(root);
}
