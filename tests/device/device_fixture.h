// Shared set-up for the device tests: a fresh simulated bus, a virtual
// clock, and at the end no handle or enumeration left open.
#pragma once

#include "device/device_ids.h"
#include "device/hid_channel.h"
#include "sim/sim_meter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, REPORT_SIZE>;

inline sim::Meter kx2740() {
    sim::Meter m;
    m.vendorId = kDeviceVendorId;
    m.productId = kDeviceProductId;
    return m;
}

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        release_device();
        sim::reset();
        sim::set_clock([this] { return nowMs; });
    }
    void TearDown() override {
        release_device();
        sim::reset();
        EXPECT_EQ(sim::open_handle_count(), 0);
        EXPECT_EQ(sim::open_enumeration_count(), 0);
    }
    static bool connect() { return open_device(kDeviceVendorId, kDeviceProductId); }
    static bool send(const Bytes& frame) { return write_report(frame.data(), frame.size()); }
    // Sends one frame and returns the reply frame (all zero if none) and
    // the length byte, the way the reply poll uses the channel.
    static std::uint8_t poll(Report& reply) {
        reply.fill(0);
        return poll_report(reply);
    }

    std::int64_t nowMs = 0;
};

inline const Bytes LINK_CHECK = {0x51, 0xBA, 0x00, 0x00, 0x00, 0x00, 0xA3, 0xAE};
inline const Bytes RECORD_COUNT = {0x51, 0x2B, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x1F};
inline const Bytes CLEAR_MEMORY = {0x51, 0x52, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x46};
inline Bytes read_record(std::uint16_t index) {
    const auto lo = static_cast<std::uint8_t>(index & 0xFF);
    const auto hi = static_cast<std::uint8_t>(index >> 8);
    return {0x51, 0xDA, lo, hi, 0x00, 0x00, 0xA3, static_cast<std::uint8_t>(0xCE + lo + hi)};
}
