// Internal to kx_sim: the plugged devices and the open hid_device handles,
// shared by the model (sim_meter.cpp) and the hidapi entry points
// (hidapi_sim.cpp).
#pragma once

// Private to sim/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_SIM) && !defined(KX_WHITE_BOX)
#error "sim/sim_state.h is private to sim/"
#endif

#include "sim/sim_meter.h"

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim::detail {

inline constexpr std::size_t INPUT_REPORT_SIZE = 64;
inline constexpr std::size_t QUEUE_CAP = 64; // hidraw's per-reader buffer
using InputReport = std::array<std::uint8_t, INPUT_REPORT_SIZE>;

struct PendingReply {
    std::int64_t readyAtMs;
    InputReport report;
    // On the steady clock, when the reply becomes readable in microseconds
    // (0: readyAtMs decides).
    std::int64_t readyAtUs = 0;
};

struct Device {
    Meter meter;
    bool present = true;
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<PendingReply> pending;
    int commands = 0;
    bool scripted = false;
    std::vector<Exchange> script;
    std::size_t scriptPos = 0;
    std::vector<std::string> mismatches;
    int plugNumber = 0; // unique per plug(): the node's identity
};

using DevicePtr = std::shared_ptr<Device>;

std::vector<DevicePtr>& devices(); // in plug order = enumeration order
std::int64_t now_ms();
// True while no virtual clock is installed: reads may then wait for a reply.
bool on_steady_clock();
std::int64_t steady_us();
// When the next reply of the device becomes readable, in steady_us() time;
// INT64_MAX when none is pending.
std::int64_t next_reply_us(const Device& device);
// The same in now_ms() time.
std::int64_t next_reply_ms(const Device& device);
// The hook of set_wait_hook, empty when none is set.
const WaitHook& wait_hook();
WaitHook& waitHookFn();

// Moves every reply whose time has come into the queues of the handles
// open on its device.
void deliver_due_replies();
// Queues a report on every handle open on the device (dropped where full).
void broadcast(const Device& device, const InputReport& report);
// The meter's answer to one output report (model or script).
void handle_output_report(Device& device, const std::uint8_t* data, std::size_t length);
// The present device with this path, if any.
DevicePtr find_present(const char* path);

} // namespace sim::detail

// hidapi's opaque handle type.
struct hid_device_ {
    sim::detail::DevicePtr device;
    std::deque<sim::detail::InputReport> queue;
    std::wstring error;
};

namespace sim::detail {
std::set<hid_device_*>& handles();
extern int enumerations;
} // namespace sim::detail
