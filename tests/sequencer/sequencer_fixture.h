// Common set-up for the sequence tests: a fresh simulated meter, a fresh
// sequencer and a virtual window.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "tests/support/virtual_window.h"

class SequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        w.install_clock();
        reset_sequencer();
        set_node_identity_reader(sim::node_identity);
    }
    void TearDown() override {
        release_device();
        sim::reset();
        reset_sequencer();
        set_node_identity_reader({});
    }

    static sim::Meter meter_with(int records) {
        sim::Meter m;
        m.vendorId = kDeviceVendorId;
        m.productId = kDeviceProductId;
        for (int i = 0; i < records; ++i) {
            sim::Record r;
            r.date = sim::pack_date(2020, 4, 1 + i % 28);
            r.hour = static_cast<std::uint8_t>(i % 24);
            r.minute = static_cast<std::uint8_t>(i % 60);
            r.targetTemp = static_cast<std::uint16_t>(3650 + i);
            r.blackBodyTemp = 3700;
            r.difference = static_cast<std::int16_t>(i - 20);
            r.serial[7] = static_cast<std::uint8_t>(i);
            r.irtVersion = 0x0102;
            m.records.push_back(r);
        }
        return m;
    }

    // Frames written to the meter, as their command codes.
    std::vector<std::uint8_t> commands_sent(int meter) const {
        std::vector<std::uint8_t> codes;
        for (const auto& report : sim::written_reports(meter)) {
            codes.push_back(report.at(3));
        }
        return codes;
    }

    // Runs one tick of `timer` at a time and notes at which of its ticks a
    // report was written to the meter; stops at the first message box.
    std::vector<int> write_ticks_until_message(SeqTimer timer, int meter, int limit = 100) {
        std::vector<int> ticks;
        std::size_t writes = sim::written_reports(meter).size();
        const std::size_t messages = w.messages.size();
        for (int i = 0; i < limit && w.messages.size() == messages; ++i) {
            const int before = w.ticks(timer);
            w.run_until(w.now + 1000, [&] { return w.ticks(timer) > before; });
            if (sim::written_reports(meter).size() > writes) {
                ticks.push_back(w.ticks(timer));
                writes = sim::written_reports(meter).size();
            }
        }
        return ticks;
    }

    // Connects to the meter and dismisses "Connect OK!!!".
    void connect() {
        Connect_btnClick(w);
        ASSERT_TRUE(w.run_until_message());
        ASSERT_EQ(w.last_message(), "Connect OK!!!");
        ASSERT_TRUE(isConnected);
    }

    VirtualWindow w;
};

// Files may grow to `room` bytes: a write past it fails the way a full
// disk does, after as much as fitted went in.
class FullDisk {
  public:
    explicit FullDisk(std::size_t room) : oldSignal_(std::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
        struct rlimit small = old_;
        small.rlim_cur = room;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldSignal_);
    }

  private:
    struct rlimit old_ {};
    void (*oldSignal_)(int);
};
