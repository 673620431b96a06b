/*
 * Checks the row forms of a record. It covers the encoder that builds a reply from fields, and ISO
 * dates and 24-hour times that fall back to the meter's own texts when invalid. It also checks
 * that ISO text parses back to the packed date word, and the CSV and JSON lines built from one
 * reply.
 */
#include <gtest/gtest.h>

#include "protocol/record.h"
#include "protocol/record_rows.h"
#include "tests/support/typical_record.h"

namespace {

TEST(RecordReply, EncoderIsTheInverseOfTheDecoderAtTheLayoutsOffsets) {
    RecordFields f = typical_record_after_midnight();
    // The lowest 16-bit difference shows that the sign survives the round trip; it is stored low
    // byte first, as 0x00 then 0x80 at offsets 26 and 27.
    f.difference = -32768;
    const ReplyFrame reply = encode_record_reply(f);
    EXPECT_TRUE(is_record_reply(reply));
    EXPECT_EQ(reply[2], 0x87);
    EXPECT_EQ(reply[3], 0x28);
    EXPECT_EQ(reply[5], 0);
    EXPECT_EQ(reply[26], 0x00);
    EXPECT_EQ(reply[27], 0x80);
    const RecordFields back = record_fields(reply);
    EXPECT_EQ(back.date, f.date);
    EXPECT_EQ(back.serial, f.serial);
    EXPECT_EQ(back.difference, f.difference);
    const _TEMP_RECORD r = decode_record(3, reply);
    EXPECT_EQ(r.serialNumber, "000AFF102030405B");
    EXPECT_EQ(r.targetTemp, 3657);
}

TEST(RecordRows, DatesAndTimesBecomeIsoOnlyWhenValid) {
    struct Case {
        int year, month, day;
        const char* text;
    };
    // An invalid day or month keeps the unpadded slash form of format_date, so a bad date stays
    // visible rather than being mended. 2024 and 2000 are leap years; 2023 is not.
    for (const Case& c : {Case{2020, 4, 7, "2020-04-07"}, Case{2024, 2, 29, "2024-02-29"},
                          Case{2023, 2, 29, "2023/2/29"}, Case{2100 - 100, 2, 29, "2000-02-29"},
                          Case{2020, 13, 5, "2020/13/5"}, Case{2020, 0, 5, "2020/0/5"},
                          Case{2020, 4, 31, "2020/4/31"}, Case{2020, 4, 0, "2020/4/0"}}) {
        EXPECT_EQ(iso_date_text(unpack_date(pack_date(c.year, c.month, c.day))), c.text)
            << c.year << "/" << c.month << "/" << c.day;
    }
    EXPECT_EQ(time_24h_text(0, 5), "00:05");
    EXPECT_EQ(time_24h_text(23, 59), "23:59");
    // An hour or minute out of range falls back to the twelve-hour text, so hour 24 gives 12:00PM.
    EXPECT_EQ(time_24h_text(24, 0), "12:00PM");
    EXPECT_EQ(time_24h_text(13, 60), "1:60PM");
}

TEST(RecordRows, IsoDatesParseBackToTheirPackedWordOnlyWhenValid) {
    EXPECT_EQ(parse_iso_date("2020-04-07"), pack_date(2020, 4, 7));
    EXPECT_EQ(parse_iso_date("2024-02-29"), pack_date(2024, 2, 29));
    EXPECT_LT(*parse_iso_date("2026-12-31"), *parse_iso_date("2027-01-01"));
    // Only a four-digit year with two-digit month and day, joined by dashes with nothing after, is
    // accepted, and only within 2000 to 2127.
    for (const char* bad : {"2023-02-29", "2020-13-01", "2020-00-10", "2020-04-31", "1999-12-31",
                            "2128-01-01", "2020-4-07", "2020/04/07", "2020-04-07x", "", "due"}) {
        EXPECT_EQ(parse_iso_date(bad), std::nullopt) << bad;
    }
}

TEST(RecordRows, DifferencesArePlainDecimals) {
    // Unlike format_difference, the minus sign sits against the digits; -123 hundredths C is
    // -2.214 F, and both values are cut to -2.2.
    EXPECT_EQ(plain_difference(-223, false), "-2.2");
    EXPECT_EQ(plain_difference(-123, true), "-2.2");
    EXPECT_EQ(plain_difference(50, false), "0.5");
    EXPECT_EQ(plain_difference(-32768, false), "-327.6");
}

TEST(RecordRows, CsvAndJsonLines) {
    const ReplyFrame reply = encode_record_reply(typical_record_after_midnight());
    EXPECT_EQ(csv_header(false),
              "Index,Date,Time,IRT Version,Target TEMP(\u2103),BlackBody(\u2103),"
              "Difference(\u2103),SerialNumber\n");
    // The index column shows the record's index plus one. In Fahrenheit the difference is
    // converted without the 32-degree offset, so 0.5 becomes 1.0.
    EXPECT_EQ(csv_line(0, reply, false),
              "1,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF102030405B\n");
    EXPECT_EQ(csv_line(41, reply, true),
              "42,2020-04-07,00:05,0x0102,97.8,96.8,1.0,000AFF102030405B\n");
    // RFC 4180's line end, on request.
    EXPECT_EQ(csv_header(true, LineEnd::Crlf),
              "Index,Date,Time,IRT Version,Target TEMP(\u2109),BlackBody(\u2109),"
              "Difference(\u2109),SerialNumber\r\n");
    EXPECT_EQ(csv_line(0, reply, false, LineEnd::Crlf),
              "1,2020-04-07,00:05,0x0102,36.5,36.0,0.5,000AFF102030405B\r\n");
    // Numbers stay unquoted and the unit is named; raw holds the reply bytes from the date at
    // offset 2 through offset 27, in lowercase hex.
    EXPECT_EQ(json_line(0, reply, false),
              "{\"index\":1,\"date\":\"2020-04-07\",\"time\":\"00:05\",\"irt_version\":\"0x0102\","
              "\"target\":36.5,\"blackbody\":36.0,\"difference\":0.5,\"unit\":\"C\","
              "\"serial\":\"000AFF102030405B\",\"raw\":\"8728050000000000490e100e000aff102030405b"
              "020100003900\"}\n");
}

} // namespace
