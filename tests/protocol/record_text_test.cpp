/*
 * Checks the meter-style texts of a record (slash dates, twelve-hour times, hex versions and
 * temperatures cut to one or two decimals) and the decoder's byte offsets. It also checks that the
 * texts ignore the C locale and, through the fuzz entry, that any reply bytes give bounded texts.
 * Values are hundredths of a degree Celsius; Fahrenheit adds 32 to temperatures but not to
 * differences or limits.
 */
#include <algorithm>
#include <clocale>
#include <gtest/gtest.h>

#include "protocol/record.h"

namespace {

TEST(RecordText, DateTimeVersionAndSerial) {
    // The expectations fit a word with the day in the low five bits, the month in the next four
    // and the years after 2000 above: 0x2887 gives 20, 4 and 7.
    EXPECT_EQ(format_date(unpack_date(0x2887)), "2020/4/7");
    EXPECT_EQ(format_date(unpack_date(0xFFFF)), "2127/15/31");
    // There is no range check here: a zero word prints month and day 0, and all ones prints month
    // 15.
    EXPECT_EQ(format_date(unpack_date(0x0000)), "2000/0/0");

    struct TimeCase {
        unsigned hour, minute;
        const char* text;
    };
    // Hours 0 and 12 read as 12. Hours past 23 still lose 12, and minutes are only padded to two
    // digits, so hour 255 becomes 243.
    for (const TimeCase& c :
         {TimeCase{0, 5, "12:05AM"}, TimeCase{0, 59, "12:59AM"}, TimeCase{1, 0, "1:00AM"},
          TimeCase{11, 59, "11:59AM"}, TimeCase{12, 0, "12:00PM"}, TimeCase{13, 7, "1:07PM"},
          TimeCase{23, 30, "11:30PM"}, TimeCase{25, 0, "13:00PM"}, TimeCase{9, 100, "9:100AM"},
          TimeCase{255, 255, "243:255PM"}}) {
        EXPECT_EQ(format_time_12h(c.hour, c.minute), c.text) << c.hour << ":" << c.minute;
    }

    EXPECT_EQ(format_irt_version(0x0102), "0x0102");
    EXPECT_EQ(format_irt_version(0xABCD), "0xABCD");
}

TEST(RecordText, TemperaturesTruncateToOneDecimal) {
    struct Case {
        std::uint32_t value;
        bool fahrenheit;
        const char* text;
    };
    // Values are cut, not rounded: 65535 is 655.35 C, or 1179.63 + 32 = 1211.63 F, and each drops
    // its last digit.
    for (const Case& c : {Case{3657, false, "36.5"}, Case{3657, true, "97.8"},
                          Case{0, false, "0.0"}, Case{0, true, "32.0"}, Case{5, false, "0.0"},
                          Case{65535, false, "655.3"}, Case{65535, true, "1211.6"},
                          // Where rounding would differ: 36.61 is 97.898 and 36.53 is
                          // 97.754 in F, 36.59 is cut to 36.5; 38.89 is 102.002.
                          Case{3661, true, "97.8"}, Case{3653, true, "97.7"},
                          Case{3659, false, "36.5"}, Case{3889, true, "102.0"}}) {
        EXPECT_EQ(format_temperature(c.value, c.fahrenheit), c.text) << c.value;
    }
}

TEST(RecordText, DifferenceTakesSignAndNoFahrenheitOffset) {
    struct Case {
        std::int16_t value;
        bool fahrenheit;
        const char* text;
    };
    // A negative value keeps its spaced minus sign even when it cuts to zero (-5 gives "- 0.0"),
    // while +1 gives a plain 0.0.
    for (const Case& c :
         {Case{-5, false, "- 0.0"}, Case{1, false, "0.0"}, Case{-1, false, "- 0.0"},
          Case{-32768, false, "- 327.6"}, Case{32767, false, "327.6"}, Case{0, true, "0.0"},
          Case{1, true, "0.0"}, Case{-1, true, "- 0.0"}, Case{-123, true, "- 2.2"},
          Case{3657, true, "65.8"}, Case{-32768, true, "- 589.8"}, Case{61, true, "1.0"},
          Case{-3661, true, "- 65.8"}}) {
        EXPECT_EQ(format_difference(c.value, c.fahrenheit), c.text)
            << c.value << (c.fahrenheit ? " F" : " C");
    }
}

TEST(RecordText, HundredthsKeepTheMetersLastDigitInEitherUnit) {
    struct Case {
        std::int32_t value;
        bool fahrenheit;
        const char* temperature;
        const char* difference;
    };
    // 36.57 C is 97.826 F and 0.35 C is 0.63 F: cut off, as the tenths are.
    for (const Case& c :
         {Case{3657, false, "36.57", "36.57"}, Case{3657, true, "97.82", "65.82"},
          Case{35, false, "0.35", "0.35"}, Case{35, true, "32.63", "0.63"},
          Case{0, false, "0.00", "0.00"}, Case{0, true, "32.00", "0.00"},
          Case{30, true, "32.54", "0.54"}, Case{65535, true, "1211.63", "1179.63"}}) {
        EXPECT_EQ(temperature_hundredths_text(static_cast<std::uint32_t>(c.value), c.fahrenheit),
                  c.temperature)
            << c.value;
        // Taken as a difference, the same value has no 32-degree offset, so 65535 is 1179.63 F.
        EXPECT_EQ(difference_hundredths_text(c.value, c.fahrenheit), c.difference) << c.value;
    }
    EXPECT_EQ(difference_hundredths_text(-35, false), "-0.35");
    EXPECT_EQ(difference_hundredths_text(-35, true), "-0.63");
    EXPECT_EQ(difference_hundredths_text(-32768, false), "-327.68");
    EXPECT_EQ(difference_hundredths_text(-5, false), "-0.05");

    // Limits need not be whole hundredths of a degree Celsius.
    EXPECT_EQ(limit_hundredths_text(30, false), "0.30");
    EXPECT_EQ(limit_hundredths_text(30, true), "0.54");
    // A limit typed as 0.5 F is 27.78 hundredths C. It must print back as 0.50 in Fahrenheit and
    // cut to 0.27 in Celsius.
    EXPECT_EQ(limit_hundredths_text(50.0 * 5.0 / 9.0, true), "0.50"); // 0.5 F typed
    EXPECT_EQ(limit_hundredths_text(50.0 * 5.0 / 9.0, false), "0.27");
    EXPECT_EQ(limit_hundredths_text(0, true), "0.00");
    EXPECT_EQ(limit_hundredths_text(-35, true), "-0.63");
}

TEST(RecordDecoding, FieldsComeFromTheirOffsetsLowByteFirst) {
    ReplyFrame reply{};
    // Offsets 6 to 9, 24 and 25 hold 0xEE filler that no field reads. At offsets 26 and 27, 0x85
    // then 0xFF is 0xFF85, which is -123 as a signed 16-bit value.
    const std::uint8_t bytes[] = {0x00, 0xDA, 0x87, 0x28, 7,    13,   0xEE, 0xEE, 0xEE, 0xEE,
                                  0x49, 0x0E, 0x74, 0x0E, 0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30,
                                  0x40, 0x5B, 0x02, 0x01, 0xEE, 0xEE, 0x85, 0xFF, 0xA5};
    std::copy(std::begin(bytes), std::end(bytes), reply.begin());
    const _TEMP_RECORD r = decode_record(41, reply);
    EXPECT_EQ(r.index, 41);
    EXPECT_EQ(format_date(r.date), "2020/4/7");
    EXPECT_EQ(r.minute, 7);
    EXPECT_EQ(r.hour, 13);
    EXPECT_EQ(r.targetTemp, 3657);
    EXPECT_EQ(r.blackBodyTemp, 3700);
    EXPECT_EQ(r.serialNumber, "000AFF102030405B");
    EXPECT_EQ(r.irtVersion, 0x0102);
    EXPECT_EQ(r.difference, -123);
}

TEST(RecordText, DecimalPointWhateverTheLocale) {
    // The current locale is copied so it can be restored after the German locale, with its decimal
    // comma, is set.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // When the locale is missing, setlocale returns null and leaves the locale as it was, so the
    // skip needs no restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    }
    EXPECT_EQ(format_temperature(3657, false), "36.5");
    EXPECT_EQ(format_difference(-123, true), "- 2.2");
    EXPECT_EQ(format_time_12h(13, 7), "1:07PM");
    std::setlocale(LC_ALL, saved.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(RecordDecoding, AnyReplyBytesGiveBoundedTexts) {
    std::uint32_t state = 0x2740u;
    auto next = [&state] {
        // This is a linear congruential step modulo 2^32 that relies on unsigned wrap. Only the
        // top byte is used, because the low bits of such a generator repeat with short periods.
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    };
    std::uint8_t bytes[REPLY_SIZE + 1];
    for (int run = 0; run < 20000; ++run) {
        for (std::uint8_t& b : bytes) {
            b = next();
        }
        // From one byte to one byte past a full reply.
        ASSERT_EQ(LLVMFuzzerTestOneInput(bytes, static_cast<std::size_t>(run) % sizeof bytes + 1),
                  0);
    }
    // All-zero and all-ones inputs at full size add the extremes of every field.
    for (std::uint8_t fill : {0x00, 0xFF}) {
        std::fill(std::begin(bytes), std::end(bytes), fill);
        ASSERT_EQ(LLVMFuzzerTestOneInput(bytes, sizeof bytes), 0);
    }
}

} // namespace
