// The simulated meter speaks the meter's protocol, checked through the
// production channel with the frame and record offsets written out literally.
#include "tests/device/device_fixture.h"

#include <hidapi/hidapi.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

using SimMeter = DeviceTest;

namespace {

// Every field gets a distinct value, so a byte in the wrong place in a reply shows up. The hex
// comments give the values that RecordReplyIsLaidOutByteForByte expects low byte first, for
// example 0x2887 as 0x87, 0x28.
sim::Record sample_record() {
    sim::Record r;
    r.date = sim::pack_date(2020, 4, 7); // 0x2887
    r.minute = 7;
    r.hour = 13;
    r.targetTemp = 3657;    // 0x0E49
    r.blackBodyTemp = 3700; // 0x0E74
    const std::uint8_t serial[8] = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x5B};
    std::copy_n(serial, 8, r.serial.begin());
    r.irtVersion = 0x0102;
    r.difference = -43; // 0xFFD5
    return r;
}

// One row of the table: the meter's faults, its record count, the frame sent, the length byte poll
// must return, and single reply bytes to check. An empty byte list means the whole reply must
// equal a zero Report.
struct ProtocolCase {
    std::string name;
    sim::Faults faults;
    std::size_t records;
    Bytes frame;
    std::uint8_t lengthByte;                                 // expected; 0 with no reply
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes; // reply frame offset, value
};

} // namespace

TEST_F(SimMeter, AnswersEachCommandAndIgnoresBadFrames) {
    sim::Faults wrongEcho;
    wrongEcho.wrongEcho = true;
    sim::Faults wrongMark;
    wrongMark.wrongMark = true;
    sim::Faults zeroLength;
    zeroLength.zeroLengthReports = true;
    sim::Faults silent;
    silent.silentFromCommand = 1;
    Bytes badChecksum = LINK_CHECK;
    // Flipping the low bit of byte 7 spoils only the checksum. The two copies below change only
    // the head byte and only the frame mark.
    badChecksum[7] ^= 1;
    Bytes badHead = LINK_CHECK;
    badHead[0] = 0x50;
    Bytes badMark = LINK_CHECK;
    badMark[6] = 0xA4;

    // With 258 records the count reply holds 0x02 in byte 2 and 0x01 in byte 3, so the count is
    // low byte first (258 is 0x0102). A wrong echo inverts the command byte (0x2B ^ 0xFF). A read
    // at index 3 of 3 records gets no reply at all.
    const std::vector<ProtocolCase> cases = {
        {"link check", {}, 3, LINK_CHECK, 8, {{1, 0xBA}, {2, 0}, {3, 0}, {6, 0xA5}}},
        {"record count", {}, 258, RECORD_COUNT, 8, {{1, 0x2B}, {2, 0x02}, {3, 0x01}, {6, 0xA5}}},
        {"record count, empty", {}, 0, RECORD_COUNT, 8, {{1, 0x2B}, {2, 0}, {3, 0}, {6, 0xA5}}},
        {"read record, last index", {}, 300, read_record(299), 30, {{1, 0xDA}, {28, 0xA5}}},
        {"read record, index past the end", {}, 3, read_record(3), 0, {}},
        {"bad checksum", {}, 3, badChecksum, 0, {}},
        {"bad head", {}, 3, badHead, 0, {}},
        {"bad frame mark", {}, 3, badMark, 0, {}},
        {"wrong echo", wrongEcho, 3, RECORD_COUNT, 8, {{1, 0x2B ^ 0xFF}, {6, 0xA5}}},
        {"wrong mark, short", wrongMark, 3, LINK_CHECK, 8, {{1, 0xBA}, {6, 0x00}}},
        {"wrong mark, record", wrongMark, 3, read_record(0), 30, {{1, 0xDA}, {28, 0x00}}},
        {"zero length", zeroLength, 3, LINK_CHECK, 0, {{1, 0xBA}, {6, 0xA5}}},
        {"silent", silent, 3, LINK_CHECK, 0, {{1, 0}}},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a released channel and a reset simulator, so no meter, handle or
        // queued reply of the previous case carries over.
        release_device();
        sim::reset();
        sim::Meter m = kx2740();
        m.faults = c.faults;
        // The meter holds c.records copies of the sample, which lets the last-index case ask for
        // index 299 of 300.
        m.records.assign(c.records, sample_record());
        sim::plug(m);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(send(c.frame));
        Report reply;
        EXPECT_EQ(poll(reply), c.lengthByte);
        for (auto [offset, value] : c.bytes) {
            EXPECT_EQ(reply[offset], value) << "reply byte " << offset;
        }
        // Without bytes to check, an all-zero reply shows that poll wrote nothing into it.
        if (c.bytes.empty()) {
            EXPECT_EQ(reply, Report{}) << "no reply expected";
        }
    }
}

TEST_F(SimMeter, RecordReplyIsLaidOutByteForByte) {
    sim::Meter m = kx2740();
    // Record 0 is left empty, so a reply with the sample's bytes proves that index 1 was answered
    // and not the first record.
    m.records = {sim::Record{}, sample_record()};
    sim::plug(m);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(send(read_record(1)));
    Report reply;
    ASSERT_EQ(poll(reply), 30);

    Report expected{};
    // The first 29 bytes follow sample_record field by field, each low byte first. The list ends
    // with 0xA5 at offset 28.
    const Bytes head = {0x51, 0xDA, 0x87, 0x28, 0x07, 0x0D, 0,    0,    0,    0,
                        0x49, 0x0E, 0x74, 0x0E, 0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30,
                        0x40, 0x5B, 0x02, 0x01, 0,    0,    0xD5, 0xFF, 0xA5};
    std::copy(head.begin(), head.end(), expected.begin());
    // Byte 29 is expected to be the low 8 bits of the sum of bytes 0 to 28.
    unsigned sum = 0;
    for (auto b : head) {
        sum += b;
    }
    expected[29] = static_cast<std::uint8_t>(sum); // the meter's own checksum, not examined
    EXPECT_EQ(reply, expected);
}

TEST_F(SimMeter, ClearMemoryEmptiesTheRecords) {
    sim::Meter m = kx2740();
    m.records.assign(5, sample_record());
    const int h = sim::plug(m);
    ASSERT_TRUE(connect());
    Report reply;
    ASSERT_TRUE(send(CLEAR_MEMORY));
    ASSERT_EQ(poll(reply), 8);
    EXPECT_EQ(reply[1], 0x52);
    EXPECT_EQ(reply[6], 0xA5);
    // The clear reaches the meter's stored records, and a count requested afterwards reads zero in
    // both bytes.
    EXPECT_TRUE(sim::meter(h).records.empty());
    ASSERT_TRUE(send(RECORD_COUNT));
    ASSERT_EQ(poll(reply), 8);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[3], 0);
}

TEST_F(SimMeter, WrongMarkOnOneCommandOnlyAndSilenceFromTheNth) {
    sim::Meter m = kx2740();
    // Only command 2 gets a zero mark, and command 1 still gets 0xA5. From command 3 on, nothing
    // comes back.
    m.faults.wrongMarkOnCommand = 2;
    m.faults.silentFromCommand = 3;
    sim::plug(m);
    ASSERT_TRUE(connect());
    Report reply;
    const std::uint8_t marks[] = {0xA5, 0x00};
    for (std::uint8_t mark : marks) {
        ASSERT_TRUE(send(LINK_CHECK));
        ASSERT_EQ(poll(reply), 8);
        EXPECT_EQ(reply[6], mark);
    }
    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_EQ(poll(reply), 0);
}

// Both handles, opened directly through hidapi, get their own copy of every injected report. Of
// the 70 injected, each handle keeps only the first 64, in order.
TEST_F(SimMeter, EveryOpenHandleReceivesEveryReportUpTo64Queued) {
    const int h = sim::plug(kx2740());
    const std::string path = sim::meter(h).path;
    hid_device* a = hid_open_path(path.c_str());
    hid_device* b = hid_open_path(path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 70; ++i) {
        const Bytes payload = {static_cast<std::uint8_t>(i)};
        sim::inject_report(h, 1, payload);
    }
    for (hid_device* dev : {a, b}) {
        unsigned char buf[64];
        int count = 0;
        // The 1 ms timeout ends the loop once a handle's queue is empty. Byte 2 is the single
        // payload byte, after the report ID and the length byte 1.
        while (hid_read_timeout(dev, buf, sizeof buf, 1) == 64) {
            EXPECT_EQ(buf[0], 0); // report ID first
            EXPECT_EQ(buf[2], count);
            ++count;
        }
        EXPECT_EQ(count, 64);
    }
    hid_close(a);
    hid_close(b);
}

TEST_F(SimMeter, ReplaysARecordedExchangeInStrictOrder) {
    const int h = sim::plug(kx2740());
    const Bytes recordReply = {0x51, 0xDA, 0x87, 0x28, 0x07, 0x0D, 0,    0,    0,    0,
                               0x49, 0x0E, 0x74, 0x0E, 0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30,
                               0x40, 0x5B, 0x02, 0x01, 0,    0,    0xD5, 0xFF, 0xA5};
    // Each script entry pairs the frame the meter expects next with the reply it gives to that
    // frame.
    sim::script(h, {
                       {LINK_CHECK, {0x51, 0xBA, 0, 0, 0, 0, 0xA5}, {}},
                       {RECORD_COUNT, {0x51, 0x2B, 0x01, 0x00, 0, 0, 0xA5}, {}},
                       {read_record(0), recordReply, {}},
                       {LINK_CHECK, {0x51, 0xBA, 0, 0, 0, 0, 0xA5}, {}},
                   });
    ASSERT_TRUE(connect());
    Report reply;

    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_EQ(poll(reply), 7);
    // A frame that is not the next expected one gets no reply, and the script stays at the same
    // entry, so the RECORD_COUNT sent next still matches.
    ASSERT_TRUE(send(read_record(0))); // out of order: no answer, script waits
    EXPECT_EQ(poll(reply), 0);
    ASSERT_TRUE(send(RECORD_COUNT));
    EXPECT_EQ(poll(reply), 7);
    EXPECT_EQ(reply[2], 1);
    ASSERT_TRUE(send(read_record(0)));
    // poll returns the scripted reply's own length, 29 here, rather than a fixed size.
    EXPECT_EQ(poll(reply), recordReply.size());
    EXPECT_TRUE(std::equal(recordReply.begin(), recordReply.end(), reply.begin()));
    EXPECT_FALSE(sim::script_finished(h));
    ASSERT_TRUE(send(LINK_CHECK));
    EXPECT_EQ(poll(reply), 7);
    EXPECT_TRUE(sim::script_finished(h));

    // The out-of-order frame is recorded once. The message names the exchange, counted from 0, and
    // gives both the expected and the received frame in hex.
    const auto mismatches = sim::script_mismatches(h);
    ASSERT_EQ(mismatches.size(), 1u);
    EXPECT_EQ(mismatches[0],
              "exchange 1: expected 51 2B 00 00 00 00 A3 1F, got 51 DA 00 00 00 00 A3 CE");
}

// The demo memory shows what the History window is for: a few
// thermometers, each checked over months, in the order they were checked,
// one drifting out of the 0.3 tolerance; and the texts a 12-hour clock,
// a negative difference and a serial with leading zeros give.
TEST_F(SimMeter, DemoMemoryHoldsAFewThermometersCheckedOverMonths) {
    const auto records = sim::demo_records();
    EXPECT_EQ(records.size(), 40u);
    std::map<std::array<std::uint8_t, 8>, std::vector<sim::Record>> bySerial;
    std::set<int> hours, months;
    bool negative = false, leadingZeroSerial = false;
    // when packs date, hour and minute into one number that can be compared. Strictly rising
    // values mean the records are in the order they were checked.
    auto when = [](const sim::Record& r) { return r.date * 10000 + r.hour * 100 + r.minute; };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const sim::Record& r = records[i];
        bySerial[r.serial].push_back(r);
        hours.insert(r.hour);
        // Shifting off the low five bits, which hold the day, keeps year and month. For example
        // 0x2887 (2020/4/7) gives 0x144, so each distinct value is one month.
        months.insert(r.date >> 5);
        negative |= r.difference < 0;
        leadingZeroSerial |= r.serial[0] == 0;
        if (i > 0) {
            EXPECT_LT(when(records[i - 1]), when(r)) << "record " << i + 1;
        }
    }
    EXPECT_LE(bySerial.size(), 6u);
    EXPECT_GE(months.size(), 6u);
    int drifting = 0;
    for (const auto& [serial, checks] : bySerial) {
        EXPECT_GE(checks.size(), 5u);
        // A difference of 30 stands for the 0.3 tolerance. A serial counts as drifting when its
        // first check is within it and its last check is outside it.
        const bool passesFirst = std::abs(checks.front().difference) <= 30;
        const bool failsLast = std::abs(checks.back().difference) > 30;
        drifting += passesFirst && failsLast ? 1 : 0;
    }
    EXPECT_EQ(drifting, 1);
    // Hours 0, 12, 13 and 23 cover midnight, noon and the afternoon, the hours a 12-hour clock
    // text must get right.
    for (int h : {0, 12, 13, 23}) {
        EXPECT_TRUE(hours.count(h)) << "hour " << h;
    }
    EXPECT_TRUE(negative && leadingZeroSerial);
}
