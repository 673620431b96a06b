// What a text entered into a worksheet cell becomes, the way a desktop
// spreadsheet reads what is typed into a cell. Shared by every provider that
// stands behind the spreadsheet object model, so that a workbook shows the same
// values whichever one wrote it.
#pragma once

#include <string>
#include <string_view>

// The cell's number format that keeps everything entered as text.
inline constexpr std::string_view TEXT_NUMBER_FORMAT = "@";
// Number formats given to a cell in the general format when a date or a time
// is entered, chosen so that the cell shows the text as it was entered.
inline constexpr std::string_view DATE_NUMBER_FORMAT = "yyyy/m/d";
inline constexpr std::string_view TIME_NUMBER_FORMAT = "h:mmAM/PM";

enum class EnteredKind { Text, Number, Date, Time };

struct EnteredValue {
    EnteredKind kind = EnteredKind::Text;
    // Number: the number. Date: the serial day number (1900 date system,
    // 1 = 1900-01-01, with the 1900 leap day that never was). Time: the
    // fraction of a day. Unused for Text: the entered text stays as it is.
    double number = 0.0;
    // The cell's number format after the entry.
    std::string numberFormat;
};

// Decides what `text`, entered into a cell whose number format is
// `cellFormat`, becomes. Pure and independent of the locale.
//
// - cellFormat "@": always text.
// - A decimal number: optional "-" or "+", optional spaces after the sign,
//   digits with an optional "." and fraction ("36.5", "- 34.2", ".5", "7.");
//   no exponent, no thousands separator, no surrounding spaces.
// - A date "y/m/d": four-digit year 1900..9999, month 1..12, day valid for
//   that month (leap years counted), one or two digits for month and day.
// - A time "h:mmAM" / "h:mmPM": hour 1..12 (one or two digits), minute
//   exactly two digits 00..59, "AM"/"PM" in capitals right after the minute.
// - Anything else, the empty text included: text.
//
// The number format: a number keeps the cell's format. A date or a time takes
// DATE_NUMBER_FORMAT or TIME_NUMBER_FORMAT when the cell's format is general
// ("" or "General"); a cell with a format of its own keeps it, and then shows
// the serial number or fraction in that format. Text keeps the cell's format.
EnteredValue interpret_entered_text(std::string_view text, std::string_view cellFormat);

// True for the general number format: "" or "General" in any letter case.
bool is_general_number_format(std::string_view format);
