// The simulated meter in an installed program (--demo): a backend of the
// HID channel that the program chooses at start instead of the HID library.
#pragma once

#include <cstdint>

#include "device/hid_channel.h"

namespace sim {

HidBackend hid_backend();
// Switches the channel to the simulated meter and plugs in the demo meter
// (demo_records()) with these IDs, answering after `replyDelayMs`.
void plug_demo_meter(std::uint16_t vendorId, std::uint16_t productId, int replyDelayMs);

} // namespace sim
