// Texts from outside on their way to a terminal, into JSON and CSV, and
// through the checks at the ways in: every kind of troublesome character
// against each of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/record_rows.h"
#include "protocol/shown_text.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    std::string shown; // on a terminal
    std::string json;  // as a JSON string
    std::string csv;   // as a CSV field
    std::string fault; // at a way in ("" when taken)
};

const std::string NOT_UTF8 = "holds bytes that are not UTF-8";
const std::string CONTROL = "holds a control character";

const Case CASES[] = {
    {"plain", "North Lab", "North Lab", "\"North Lab\"", "North Lab", ""},
    {"accents and symbols", "Zürich 37.0 \u2103", "Zürich 37.0 \u2103", "\"Zürich 37.0 \u2103\"",
     "Zürich 37.0 \u2103", ""},
    {"an escape sequence", "M\x1b[31mRED", "M\\x1b[31mRED", "\"M\\u001b[31mRED\"",
     "\"M\x1b[31mRED\"", CONTROL + " (\\x1b)"},
    {"a line break", "A\nB", "A\\nB", "\"A\\u000aB\"", "\"A\nB\"", CONTROL + " (\\n)"},
    {"a carriage return and a tab", "A\rB\tC", "A\\rB\\tC", "\"A\\u000dB\\u0009C\"", "\"A\rB\tC\"",
     CONTROL + " (\\r)"},
    {"a backslash", "C:\\x1b", "C:\\\\x1b", "\"C:\\\\x1b\"", "C:\\x1b", ""},
    {"DEL", "A\x7f", "A\\x7f", "\"A\\u007f\"", "\"A\x7f\"", CONTROL + " (\\x7f)"},
    {"a C1 control (CSI)",
     "A\xc2\x9b"
     "31m",
     "A\\u009b31m", "\"A\\u009b31m\"",
     "\"A\xc2\x9b"
     "31m\"",
     CONTROL + " (\\u009b)"},
    {"bytes that are not UTF-8", "A\xff\xfe", "A\\xff\\xfe", "\"A\xef\xbf\xbd\xef\xbf\xbd\"",
     "A\xef\xbf\xbd\xef\xbf\xbd", NOT_UTF8 + " (\\xff)"},
    {"a cut-off sequence", "A\xe2\x84", "A\\xe2\\x84", "\"A\xef\xbf\xbd\xef\xbf\xbd\"",
     "A\xef\xbf\xbd\xef\xbf\xbd", NOT_UTF8 + " (\\xe2)"},
    {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"",
     "\xef\xbf\xbd\xef\xbf\xbd", NOT_UTF8 + " (\\xc0)"},
    {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", NOT_UTF8 + " (\\xed)"},
    {"a NUL", std::string("A\0B", 3), "A\\x00B", "\"A\\u0000B\"", std::string("\"A\0B\"", 5),
     CONTROL + " (\\x00)"},
};

TEST(ShownText, EachKindOfCharacterIsEscapedAsItsFormatSaysAndRefusedAtTheWayIn) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_text(c.text), c.shown);
        EXPECT_EQ(json_string(c.text), c.json);
        EXPECT_EQ(csv_field(c.text), c.csv);
        EXPECT_THAT(text_fault(c.text), ::testing::StartsWith(c.fault));
        EXPECT_EQ(text_fault(c.text).empty(), c.fault.empty());
        // Whatever went in, what a terminal gets is UTF-8 and holds no
        // control character, and the CSV and JSON are UTF-8.
        EXPECT_TRUE(is_utf8(shown_text(c.text)));
        EXPECT_EQ(text_fault(shown_text(c.text)), "");
        EXPECT_TRUE(is_utf8(json_string(c.text)));
        EXPECT_TRUE(is_utf8(csv_field(c.text)));
        // A CSV field reads back as it was written, where the text was UTF-8.
        if (is_utf8(c.text)) {
            EXPECT_EQ(csv_cells(csv_field(c.text)), std::vector<std::string>{c.text});
        }
    }
}

TEST(ShownText, ALineBreakIsTakenOnlyWhereLinesAreKept) {
    EXPECT_EQ(text_fault("1 Main Street\nSpringfield", true), "");
    EXPECT_THAT(text_fault("1 Main Street\r\nSpringfield", true),
                ::testing::HasSubstr("control character (\\r)"));
    EXPECT_THAT(text_fault("1 Main\xff", true), ::testing::HasSubstr("not UTF-8"));
}

// An event's details are made again exactly as they were written, bytes
// and all, so that an older history's chain still verifies.
TEST(ShownText, AnEventsDetailsKeepTheirBytes) {
    EXPECT_EQ(json_string("A\xff\x7f\xc2\x9b\n", JsonBytes::AsGiven),
              "\"A\xff\x7f\xc2\x9b\\u000a\"");
}

} // namespace
