/*
 * Checks the text form of a USB vendor:product ID in both directions. parse_usb_id takes two hex
 * fields of one to four digits, each with an optional 0x or 0X prefix and any letter case, and
 * refuses every other shape. format_usb_id and udev_rule_text write each field as exactly four
 * lowercase digits.
 */
#include <gtest/gtest.h>

#include "device/usb_id.h"

namespace {

TEST(UsbId, ParsesHexPairsAndRejectsEverythingElse) {
    struct Case {
        const char* text;
        bool ok;
        std::uint16_t vendor, product;
    };
    // A fifth digit, a missing field, a non-hex letter, a leading space, a trailing colon, a sign
    // or a bare prefix each fails. When parsing fails no value is produced, so only the successful
    // cases are checked further.
    for (const Case& c :
         {Case{"1209:0001", true, 0x1209, 0x0001}, Case{"0x1A2b:0XfFfF", true, 0x1A2B, 0xFFFF},
          Case{"1:2", true, 1, 2}, Case{"12345:0001", false, 0, 0}, Case{"1209", false, 0, 0},
          Case{"1209:", false, 0, 0}, Case{":0001", false, 0, 0}, Case{"12g9:0001", false, 0, 0},
          Case{" 1209:0001", false, 0, 0}, Case{"1209:0001:", false, 0, 0},
          Case{"-1:2", false, 0, 0}, Case{"0x:1", false, 0, 0}, Case{"", false, 0, 0}}) {
        const auto id = parse_usb_id(c.text);
        ASSERT_EQ(id.has_value(), c.ok) << c.text;
        if (id) {
            EXPECT_EQ(id->vendor, c.vendor) << c.text;
            EXPECT_EQ(id->product, c.product) << c.text;
        }
    }
}

TEST(UsbId, RuleAndTextUseFourLowerCaseDigits) {
    EXPECT_EQ(format_usb_id({0x1A2B, 0x0001}), "1a2b:0001");
    const std::string rule = udev_rule_text({0x1A2B, 0x0001});
    // The rule has to appear as a line of its own, with a newline before and after it. A rule
    // buried inside another line would not match.
    EXPECT_NE(
        rule.find("\nKERNEL==\"hidraw*\", ATTRS{idVendor}==\"1a2b\", ATTRS{idProduct}==\"0001\", "
                  "GROUP=\"kx2740\", MODE=\"0660\", TAG+=\"uaccess\"\n"),
        std::string::npos);
}

} // namespace
