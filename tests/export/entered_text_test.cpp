/*
 * Checks, over one table of rows, how interpret_entered_text turns the text typed into a cell and
 * that cell's format into a kind, a number and the format the cell ends with. A single test walks
 * every row.
 */
#include <gtest/gtest.h>

#include "spreadsheet/automation/entered_text.h"

namespace {

// One table row: the typed text and cell format going in, then the expected kind, value and
// resulting format; the value is not checked for Text.
struct EntryCase {
    const char* text;
    const char* cellFormat;
    EnteredKind kind;
    double number;
    const char* numberFormat;
};

// Kinds are compared as names so a failed check prints readable words; every kind other than
// Number, Date and Time maps to "text".
const char* kind_name(EnteredKind kind) {
    switch (kind) {
    case EnteredKind::Number:
        return "number";
    case EnteredKind::Date:
        return "date";
    case EnteredKind::Time:
        return "time";
    default:
        return "text";
    }
}

constexpr auto N = EnteredKind::Number;
constexpr auto D = EnteredKind::Date;
constexpr auto T = EnteredKind::Time;
constexpr auto X = EnteredKind::Text;

// Date serials count 1900/1/1 as 1, and 1900/2/28 is 59 but 1900/3/1 is 61, so 60 is skipped. A
// time is minutes since midnight over 1440, so 1:07PM is 787/1440. A date keeps a format such as
// "0.0" but turns an empty or "general" one into "yyyy/m/d".
const EntryCase ENTRY_CASES[] = {
    // Decimal numbers keep the cell's format.
    {"36.5", "", N, 36.5, ""},
    {"0.0", "0.0", N, 0.0, "0.0"},
    {"- 34.2", "0.0", N, -34.2, "0.0"},
    {"-0.4", "0.0", N, -0.4, "0.0"},
    {"1211.6", "General", N, 1211.6, "General"},
    {"+7", "", N, 7.0, ""},
    {".5", "", N, 0.5, ""},
    {"42", "", N, 42.0, ""},
    // Dates: serial days of the 1900 system, shown as entered.
    {"2020/4/7", "", D, 43928, "yyyy/m/d"},
    {"2020/04/07", "general", D, 43928, "yyyy/m/d"},
    {"1900/1/1", "", D, 1, "yyyy/m/d"},
    {"1900/2/28", "", D, 59, "yyyy/m/d"},
    {"1900/3/1", "", D, 61, "yyyy/m/d"},
    {"2024/2/29", "", D, 45351, "yyyy/m/d"},
    {"9999/12/31", "", D, 2958465, "yyyy/m/d"},
    {"2020/4/7", "0.0", D, 43928, "0.0"},
    // 12-hour times: fractions of a day.
    {"1:07PM", "", T, (13 * 60 + 7) / 1440.0, "h:mmAM/PM"},
    {"12:05AM", "", T, 5 / 1440.0, "h:mmAM/PM"},
    {"12:00PM", "", T, 0.5, "h:mmAM/PM"},
    {"11:59PM", "", T, (23 * 60 + 59) / 1440.0, "h:mmAM/PM"},
    // Everything else stays text, the cell's format untouched.
    {"0x0102", "", X, 0, ""},
    {"000AFF102030405B", "", X, 0, ""},
    {"13:00PM", "", X, 0, ""},
    {"0:30AM", "", X, 0, ""},
    {"1:7PM", "", X, 0, ""},
    {"1:60PM", "", X, 0, ""},
    {"1:07pm", "", X, 0, ""},
    {"2020/13/7", "", X, 0, ""},
    {"2020/4/0", "", X, 0, ""},
    {"2023/2/29", "", X, 0, ""},
    {"1899/12/31", "", X, 0, ""},
    {"20/4/7", "", X, 0, ""},
    {"2020/4/7/1", "", X, 0, ""},
    {"", "", X, 0, ""},
    {"-", "", X, 0, ""},
    {".", "", X, 0, ""},
    {"--1", "", X, 0, ""},
    {"1.2.3", "", X, 0, ""},
    {"1e5", "", X, 0, ""},
    {" 36.5", "", X, 0, ""},
    {"36.5 ", "", X, 0, ""},
    {"36,5", "", X, 0, ""},
    // A text cell keeps every text as it is, leading zeros included.
    {"36.5", "@", X, 0, "@"},
    {"0012345678901234", "@", X, 0, "@"},
    {"2020/4/7", "@", X, 0, "@"},
    {"1:07PM", "@", X, 0, "@"},
};

TEST(EnteredText, BecomesANumberDateTimeOrStaysTextAsInADesktopSpreadsheet) {
    for (const EntryCase& c : ENTRY_CASES) {
        // All rows run inside one test, so the trace names the row behind any failure.
        SCOPED_TRACE(std::string("\"") + c.text + "\" in a cell formatted \"" + c.cellFormat +
                     "\"");
        const EnteredValue entry = interpret_entered_text(c.text, c.cellFormat);
        EXPECT_STREQ(kind_name(entry.kind), kind_name(c.kind));
        EXPECT_EQ(entry.numberFormat, c.numberFormat);
        if (c.kind != EnteredKind::Text) {
            EXPECT_DOUBLE_EQ(entry.number, c.number);
        }
    }
}

} // namespace
