// kx2740 read against a meter whose answers to one request come late, in
// virtual time: the simulated meter moves the clock on while the program
// waits in its reads, so the delays are exact however busy the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "protocol/frames.h"
#include "protocol/record.h"
#include "protocol/record_rows.h"
#include "sim/sim_meter.h"
#include "tests/support/tool_run.h"
#include "tool/tool.h"

namespace {

constexpr int RECORDS = 4;
constexpr int WAIT_MS = 1000; // --timeout

class ToolLateReplies : public ::testing::Test {
  protected:
    void SetUp() override { fresh_meter(); }
    // A fresh bus in virtual time with a meter of RECORDS records.
    void fresh_meter() {
        release_device();
        sim::reset();
        sim::set_clock([this] { return nowMs; });
        // A read that waits lets the time pass until the next reply or the
        // end of its wait.
        sim::set_wait_hook([this](std::int64_t deadline, std::int64_t nextReply) {
            nowMs = nextReply > nowMs ? std::min(deadline, nextReply) : deadline;
        });
        stopSignal = 0;
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        for (int i = 0; i < RECORDS; ++i) {
            sim::Record r;
            r.date = sim::pack_date(2022, 3, 1 + i);
            r.targetTemp = static_cast<std::uint16_t>(3650 + i);
            r.serial[7] = static_cast<std::uint8_t>(i);
            m.records.push_back(r);
        }
        meter = sim::plug(m);
    }
    void TearDown() override {
        release_device();
        sim::reset();
        EXPECT_EQ(sim::open_handle_count(), 0);
    }

    ToolRun read() {
        ToolIo io;
        io.clock = [this] { return nowMs * 1000; };
        return run_kx2740_in_memory({"--timeout", std::to_string(WAIT_MS), "--quiet", "read"}, io);
    }

    // The CSV of every record once, in order.
    std::string every_record() const {
        std::string text = csv_header(false);
        for (int i = 0; i < RECORDS; ++i) {
            text += csv_line(static_cast<std::uint32_t>(i),
                             encode_record_reply(sim::meter(meter).records[i]), false);
        }
        return text;
    }

    std::vector<std::uint16_t> records_asked() const {
        std::vector<std::uint16_t> asked;
        for (const auto& report : sim::written_reports(meter)) {
            if (report.at(3) == CMD_READ_RECORD) {
                asked.push_back(static_cast<std::uint16_t>(report.at(4) | report.at(5) << 8));
            }
        }
        return asked;
    }

    std::int64_t nowMs = 0;
    int meter = -1;
};

TEST_F(ToolLateReplies, RepliesOwedToOneRecordAreAllDroppedBeforeTheNext) {
    // Record 1's three sends (commands 4 to 6, after the link check, the
    // count and record 0) answered late or lost, while the meter answers
    // every other command in half a wait: the late replies come after
    // record 1 was answered, while record 2's reply would still be on its way.
    struct Case {
        const char* name;
        int tenths[3]; // reply to each send after this many tenths of a wait; -1: lost
    };
    const Case cases[] = {
        {"first two sends answered late", {26, 18, 5}},
        {"a reply lost between two late ones", {26, -1, 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_meter();
        sim::Faults& faults = sim::meter(meter).faults;
        faults.replyDelayMs = WAIT_MS / 2;
        for (int k = 0; k < 3; ++k) {
            if (c.tenths[k] < 0) {
                faults.lostReplyOnCommand = 4 + k;
            } else {
                faults.replyDelayOnCommand[4 + k] = WAIT_MS * c.tenths[k] / 10;
            }
        }
        const ToolRun r = read();
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_EQ(r.out, every_record());
        EXPECT_EQ(records_asked(), (std::vector<std::uint16_t>{0, 1, 1, 1, 2, 3}));
    }
}

TEST_F(ToolLateReplies, MeterAnsweringEverySendBetweenTwoAndThreeWaitsLateShiftsNoRecord) {
    // Each request is answered by its first send's reply during its third
    // wait, and the replies to the second and third come after it.
    for (int delay = 2 * WAIT_MS + 50; delay < 3 * WAIT_MS; delay += 150) {
        SCOPED_TRACE("replies " + std::to_string(delay) + " ms late");
        fresh_meter();
        sim::meter(meter).faults.replyDelayMs = delay;
        const ToolRun r = read();
        ASSERT_EQ(r.status, EXIT_DONE) << r.err;
        EXPECT_EQ(r.out, every_record());
        EXPECT_EQ(records_asked().size(), 3u * RECORDS);
    }
}

} // namespace
