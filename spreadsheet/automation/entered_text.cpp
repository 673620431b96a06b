/*
 * Reads text typed into a cell as a number, a date serial or a day fraction. The three readings
 * are tried in that order, and the first that fits wins; anything else stays text. Each parser
 * takes the whole string as it is, with no trimming and no locale, and gives nullopt on any
 * deviation. small_number serves the date and time parsers, and days_from_civil feeds date_serial,
 * which moves days into the 1900 date system. interpret_entered_text alone sets the number format:
 * a text-format cell is never parsed, and a date or time replaces only a general format.
 */
#include "spreadsheet/automation/entered_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// A run of 1..maxDigits decimal digits, nothing else.
std::optional<int> small_number(std::string_view s, std::size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits || !all_digits(s)) {
        return std::nullopt;
    }
    int value = 0;
    // The result of from_chars can be ignored: the text is all digits and at most four long, so it
    // always fits in an int.
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
}

std::optional<double> parse_decimal(std::string_view s) {
    bool negative = false;
    // from_chars reads no sign, so the sign is stripped here and applied at the end. "- 34.2"
    // parses 34.2 and returns -34.2.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
        while (!s.empty() && s.front() == ' ') {
            s.remove_prefix(1);
        }
    }
    const std::size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // Rejects a sign alone and a lone ".". "7." and ".5" pass, with one side empty.
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    // Allows only one dot: in "1.2.3" the fraction "2.3" holds a dot, so it fails.
    if (!all_digits(whole) || !all_digits(fraction)) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto res =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    // A digit string too large for a double makes from_chars report an error, and the text stays
    // text.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool is_leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has already been checked to be 1..12 by the caller, so the index is in range.
    return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls last in the year. era is the 400-year cycle
    // of 146097 days, and 719468 moves the origin to 1970-01-01. For 1970-01-01: y = 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Serial day number in the 1900 date system: 1 is 1900-01-01, and serial 60
// is the 29th of February 1900 that the system counts although it never was.
double date_serial(int y, int m, int d) {
    // Counting from 1899-12-30 gives 1900-03-01 the value 61, but 1900-01-01 the value 2. Taking
    // one off Jan and Feb 1900 gives 1900-01-01 = 1 and 1900-02-28 = 59, so 60 is left for the
    // leap day. days_in_month rejects 1900-02-29, so 60 is never returned.
    std::int64_t serial = days_from_civil(y, m, d) - days_from_civil(1899, 12, 30);
    if (y == 1900 && m <= 2) {
        serial -= 1;
    }
    return static_cast<double>(serial);
}

std::optional<double> parse_date(std::string_view s) {
    const std::size_t first = s.find('/');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = s.find('/', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view yearText = s.substr(0, first);
    // The year must be exactly four digits and at least 1900. Month and day may have one or two
    // digits.
    if (yearText.size() != 4) {
        return std::nullopt;
    }
    const auto y = small_number(yearText, 4);
    const auto m = small_number(s.substr(first + 1, second - first - 1), 2);
    const auto d = small_number(s.substr(second + 1), 2);
    // The month range is checked before days_in_month is called, so a month such as 13 never
    // indexes its table. A date such as "2023/2/29" fails the day check.
    if (!y || !m || !d || *y < 1900 || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) {
        return std::nullopt;
    }
    return date_serial(*y, *m, *d);
}

std::optional<double> parse_time_12h(std::string_view s) {
    // "1:05AM" is the shortest time with two minute digits.
    if (s.size() < 6) {
        return std::nullopt;
    }
    const std::string_view suffix = s.substr(s.size() - 2);
    if (suffix != "AM" && suffix != "PM") {
        return std::nullopt;
    }
    s.remove_suffix(2);
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = small_number(s.substr(0, colon), 2);
    const std::string_view minuteText = s.substr(colon + 1);
    const auto minute = minuteText.size() == 2 ? small_number(minuteText, 2) : std::nullopt;
    if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59) {
        return std::nullopt;
    }
    // 12AM becomes hour 0 and 12PM stays 12. For "1:30PM": 13 * 60 + 30 = 810, and 810 / 1440 =
    // 0.5625.
    const int hour24 = *hour % 12 + (suffix == "PM" ? 12 : 0);
    return (hour24 * 60 + *minute) / 1440.0;
}

} // namespace

bool is_general_number_format(std::string_view format) {
    if (format.empty()) {
        return true;
    }
    static constexpr std::string_view GENERAL = "general";
    if (format.size() != GENERAL.size()) {
        return false;
    }
    for (std::size_t i = 0; i < format.size(); ++i) {
        // ASCII-only lowercasing, so "GENERAL" and "General" match, while any non-ASCII byte is
        // compared as it stands.
        const char c =
            format[i] >= 'A' && format[i] <= 'Z' ? static_cast<char>(format[i] + 32) : format[i];
        if (c != GENERAL[i]) {
            return false;
        }
    }
    return true;
}

EnteredValue interpret_entered_text(std::string_view text, std::string_view cellFormat) {
    EnteredValue entry;
    entry.numberFormat = std::string(cellFormat);
    // A text-format cell keeps the text and its format; no parsing is tried.
    if (cellFormat == TEXT_NUMBER_FORMAT) {
        return entry;
    }
    const bool general = is_general_number_format(cellFormat);
    if (const auto number = parse_decimal(text)) {
        entry.kind = EnteredKind::Number;
        entry.number = *number;
    } else if (const auto serial = parse_date(text)) {
        entry.kind = EnteredKind::Date;
        entry.number = *serial;
        if (general) {
            entry.numberFormat = std::string(DATE_NUMBER_FORMAT);
        }
    } else if (const auto fraction = parse_time_12h(text)) {
        entry.kind = EnteredKind::Time;
        entry.number = *fraction;
        if (general) {
            entry.numberFormat = std::string(TIME_NUMBER_FORMAT);
        }
    }
    return entry;
}
