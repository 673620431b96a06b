/*
 * Parses and formats USB vendor:product ID pairs and builds a udev rule line for one. parse_usb_id
 * splits the text at its first colon and hands each side to parse_hex16. format_usb_id and
 * udev_rule_text both write each half through append_hex4 as exactly four lower-case digits, so a
 * pair read from "0x1209:1" is written back as "1209:0001".
 */
#include "device/usb_id.h"

#include <charconv>

#include "device/device_ids.h"

namespace {

// The "0x" prefix is stripped only when something follows it, so "0x" alone stays two characters;
// from_chars then stops at the 'x' and the end check below refuses it. At most four digits keep
// the value within 16 bits.
std::optional<std::uint16_t> parse_hex16(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first non-hex character, so this end check is what refuses trailing
    // text: "12g" would otherwise parse as 0x12.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Always four digits, most significant nibble first: 0x1209 gives shifts 12, 8, 4 and 0, which
// pick '1', '2', '0' and '9'.
void append_hex4(std::string& out, std::uint16_t value) {
    static const char HEX[] = "0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(HEX[(value >> shift) & 0xF]);
    }
}

} // namespace

std::optional<UsbId> parse_usb_id(std::string_view text) {
    // Only the first colon splits the text: "1:2:3" leaves "2:3" for the product side, which
    // parse_hex16 refuses.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto vendor = parse_hex16(text.substr(0, colon));
    const auto product = parse_hex16(text.substr(colon + 1));
    if (!vendor || !product) {
        return std::nullopt;
    }
    return UsbId{*vendor, *product};
}

std::string usb_id_problem(UsbId id) {
    // Either half being zero is enough; "0000:0001" is refused as well.
    if (id.vendor == 0 || id.product == 0) {
        return format_usb_id(id) +
               " cannot name a meter: 0000 stands for any device; give the meter's own IDs "
               "(lsusb shows them)";
    }
    return {};
}

std::string format_usb_id(UsbId id) {
    std::string text;
    append_hex4(text, id.vendor);
    text.push_back(':');
    append_hex4(text, id.product);
    return text;
}

std::string udev_rule_text(UsbId id) {
    std::string vendor;
    std::string product;
    // The halves are formatted separately rather than through format_usb_id because the rule
    // quotes vendor and product in separate attributes.
    append_hex4(vendor, id.vendor);
    append_hex4(product, id.product);
    return "# KX-2740 temperature-record meter: access for the user at the seat and the\n"
           "# members of the " +
           std::string(kDeviceGroup) +
           " group (a service account, a cron job's)\n"
           "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"" +
           vendor + "\", ATTRS{idProduct}==\"" + product + "\", GROUP=\"" + kDeviceGroup +
           "\", MODE=\"0660\", TAG+=\"uaccess\"\n";
}
