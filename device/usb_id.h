// A USB vendor and product ID pair as users write it ("1209:0001"), and the
// udev rule that gives the seated user access to a meter with those IDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// "VVVV:PPPP": one to four hexadecimal digits on each side of the colon,
// each side optionally prefixed "0x"; nothing else (no spaces, no sign).
std::optional<UsbId> parse_usb_id(std::string_view text);
// Why a pair cannot name a meter, or "" when it can: a half of 0000 would
// match any device, since the HID library takes 0 as "any".
std::string usb_id_problem(UsbId id);
// "1209:0001": four lower-case hex digits each, as lsusb shows them.
std::string format_usb_id(UsbId id);
// The one-line rule of packaging/70-kx2740.rules.in (with comment lines
// before it and a newline after): the user at the seat and the device group
// may open the node:
// KERNEL=="hidraw*", ATTRS{idVendor}=="1209", ATTRS{idProduct}=="0001",
//   GROUP="kx2740", MODE="0660", TAG+="uaccess"
std::string udev_rule_text(UsbId id);
