/*
 * Makes the plain texts of a record for CSV and JSON lines, and reads a CSV line back into cells.
 * record_cells() and json_line() decode a reply once and walk RECORD_COLUMNS, so headings, cells
 * and keys come out in the table's order. data_text() gives ISO dates, 24-hour times and a plain
 * minus. For the other fields, or when a date or time is out of range, it falls back to the
 * worksheet's meter-style text. CSV fields are quoted only when needed; JSON strings are escaped
 * according to JsonBytes.
 */
#include "protocol/record_rows.h"

#include "protocol/record_columns.h"
#include "protocol/shown_text.h"

#include <charconv>
#include <cstdio>

namespace {

// Zeros pad to `width` on the left, and a longer value is not cut: 7 with width 2 is "07", 2020
// with width 2 stays "2020".
void append_uint(std::string& out, std::uint32_t value, int width = 0) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    for (int pad = width - static_cast<int>(res.ptr - buf); pad > 0; --pad) {
        out.push_back('0');
    }
    out.append(buf, res.ptr);
}

bool leap_year(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(unsigned year, unsigned month) {
    static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Both callers here check that month is 1 to 12 first, since DAYS is indexed by month - 1.
    return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

constexpr std::size_t RAW_RECORD_FIRST = 2;
constexpr std::size_t RAW_RECORD_LEN = 26;

} // namespace

bool is_valid_date(RecordDate date) {
    // The 7-bit year field limits this to 2000 through 2127; 2000 counts as leap, being divisible
    // by 400.
    const unsigned year = 2000u + date.year;
    return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= days_in_month(year, date.month);
}

std::string iso_date_text(RecordDate date) {
    // An impossible date keeps the meter's unpadded form so its stored numbers still show: month 0
    // gives "2020/0/7".
    if (!is_valid_date(date)) {
        return format_date(date);
    }
    std::string text;
    append_uint(text, 2000u + date.year, 4);
    text.push_back('-');
    append_uint(text, date.month, 2);
    text.push_back('-');
    append_uint(text, date.day, 2);
    return text;
}

std::optional<std::uint16_t> parse_iso_date(std::string_view text) {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const char* p = text.data();
    // Each part must be digits across its full width, since from_chars has to stop exactly at the
    // dash or the end; "2020-1a-07" fails. The year range matches the 7-bit field, so pack_date()
    // cannot wrap, and "2021-02-29" is refused.
    if (std::from_chars(p, p + 4, year).ptr != p + 4 ||
        std::from_chars(p + 5, p + 7, month).ptr != p + 7 ||
        std::from_chars(p + 8, p + 10, day).ptr != p + 10 || year < 2000 || year > 2127 ||
        month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return std::nullopt;
    }
    return pack_date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

std::string time_24h_text(unsigned hour, unsigned minute) {
    // Out-of-range values fall back to the 12-hour text rather than making an impossible 24-hour
    // time; 13:07 stays "13:07".
    if (hour > 23 || minute > 59) {
        return format_time_12h(hour, minute);
    }
    std::string text;
    append_uint(text, hour, 2);
    text.push_back(':');
    append_uint(text, minute, 2);
    return text;
}

std::string plain_temperature(std::uint32_t hundredthsCelsius, bool fahrenheit) {
    return format_temperature(hundredthsCelsius, fahrenheit);
}

std::string plain_difference(std::int16_t hundredthsCelsius, bool fahrenheit) {
    std::string text = format_difference(hundredthsCelsius, fahrenheit);
    // Only the space after the sign goes: "- 2.2" becomes "-2.2".
    if (text.starts_with("- ")) {
        text.erase(1, 1);
    }
    return text;
}

std::string raw_record_hex(ReplyView reply) {
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(RAW_RECORD_LEN * 2);
    // Bytes 2 through 27, stopping just before the mark at byte 28, as 52 lower-case hex digits.
    for (std::size_t i = RAW_RECORD_FIRST; i < RAW_RECORD_FIRST + RAW_RECORD_LEN; ++i) {
        text.push_back(HEX[reply[i] >> 4]);
        text.push_back(HEX[reply[i] & 0xF]);
    }
    return text;
}

std::string column_heading(const RecordColumn& column, bool fahrenheit) {
    std::string text = column.heading;
    if (column.headingHasUnit) {
        text += fahrenheit ? "(\u2109)" : "(\u2103)";
    }
    return text;
}

std::string field_heading(RecordField field, bool fahrenheit) {
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.field == field) {
            return column_heading(column, fahrenheit);
        }
    }
    return {};
}

std::string cell_text(RecordField field, const _TEMP_RECORD& r, bool fahrenheit) {
    switch (field) {
    case RecordField::Index:
        // The stored index is 0-based and is shown from 1; r.index is promoted to int, so 65535
        // gives "65536".
        return std::to_string(r.index + 1);
    case RecordField::Date:
        return format_date(r.date);
    case RecordField::Time:
        return format_time_12h(r.hour, r.minute);
    case RecordField::IrtVersion:
        return format_irt_version(r.irtVersion);
    case RecordField::Target:
        return format_temperature(r.targetTemp, fahrenheit);
    case RecordField::BlackBody:
        return format_temperature(r.blackBodyTemp, fahrenheit);
    case RecordField::Difference:
        return format_difference(r.difference, fahrenheit);
    case RecordField::Serial:
        return r.serialNumber;
    }
    return {};
}

std::string data_text(RecordField field, const _TEMP_RECORD& r, bool fahrenheit) {
    switch (field) {
    case RecordField::Date:
        return iso_date_text(r.date);
    case RecordField::Time:
        return time_24h_text(r.hour, r.minute);
    case RecordField::Target:
        return plain_temperature(r.targetTemp, fahrenheit);
    case RecordField::BlackBody:
        return plain_temperature(r.blackBodyTemp, fahrenheit);
    case RecordField::Difference:
        return plain_difference(r.difference, fahrenheit);
    // Index, IrtVersion and Serial have no separate plain form and use the worksheet's text.
    default:
        return cell_text(field, r, fahrenheit);
    }
}

const char* line_end_text(LineEnd end) {
    return end == LineEnd::Crlf ? "\r\n" : "\n";
}

namespace {

bool needs_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F are C2 80 to C2 9F (the text is UTF-8 by now).
        const bool c1 =
            u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // Line breaks and tabs fall below 0x20, so a text of several lines is quoted too.
        if (u == ',' || u == '"' || u < 0x20 || u == 0x7F || c1) {
            return true;
        }
    }
    return false;
}

void append_csv_field(std::string& out, std::string_view given) {
    // Text that is not UTF-8 is replaced by valid_utf8()'s result before any check; for UTF-8
    // input `valid` stays empty and the given text is used.
    const std::string valid = is_utf8(given) ? std::string() : valid_utf8(given);
    const std::string_view text = valid.empty() ? given : std::string_view(valid);
    if (!needs_quotes(text)) {
        out.append(text);
        return;
    }
    out += '"';
    // Each quote is doubled inside the quotes: a"b becomes "a""b".
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
}

} // namespace

std::string csv_field(std::string_view text) {
    std::string field;
    append_csv_field(field, text);
    return field;
}

std::string csv_row(const std::vector<std::string>& cells, LineEnd end) {
    std::string line;
    line.reserve(128);
    // Commas go only between cells, none after the last; an empty vector gives just the line end.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        append_csv_field(line, cells[i]);
    }
    line += line_end_text(end);
    return line;
}

// Starts with one empty cell, so an empty line gives one empty cell and "a," gives two. A quote
// switches quoting on anywhere in a cell, and a line that ends while still inside quotes gives no
// cells.
std::optional<std::vector<std::string>> csv_cells(std::string_view line) {
    std::vector<std::string> cells;
    cells.reserve(16);
    cells.emplace_back();
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote: "a""b",c gives a"b and c.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    return cells;
}

std::string json_string(std::string_view text, JsonBytes bytes) {
    std::string out = "\"";
    // Only in JsonBytes::Valid are bytes mended and DEL and C1 controls escaped; otherwise bytes
    // from 0x80 up pass through as given.
    const bool mend = bytes == JsonBytes::Valid && !is_utf8(text);
    const std::string valid = mend ? valid_utf8(text) : std::string();
    const std::string_view in = mend ? std::string_view(valid) : text;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const auto u = static_cast<unsigned char>(c);
        // U+0080..U+009F: C2 80 to C2 9F (the text is UTF-8 by now)
        const bool c1 = bytes == JsonBytes::Valid && u == 0xC2 && i + 1 < in.size() &&
                        static_cast<unsigned char>(in[i + 1]) <= 0x9F;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || (bytes == JsonBytes::Valid && u == 0x7F) || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          c1 ? static_cast<unsigned char>(in[++i]) : u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::string> record_headings(bool fahrenheit) {
    std::vector<std::string> cells;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        cells.push_back(column_heading(column, fahrenheit));
    }
    return cells;
}

std::vector<std::string> record_cells(std::uint32_t index, ReplyView reply, bool fahrenheit) {
    // decode_record() takes a 16-bit index, but the Index value below is written from the full
    // 32-bit index.
    const _TEMP_RECORD r = decode_record(static_cast<std::uint16_t>(index), reply);
    std::vector<std::string> cells;
    cells.reserve(std::size(RECORD_COLUMNS));
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.field == RecordField::Index) {
            cells.emplace_back();
            append_uint(cells.back(), index + 1);
        } else {
            cells.push_back(data_text(column.field, r, fahrenheit));
        }
    }
    return cells;
}

std::string csv_header(bool fahrenheit, LineEnd end) {
    return csv_row(record_headings(fahrenheit), end);
}

std::string csv_line(std::uint32_t index, ReplyView reply, bool fahrenheit, LineEnd end) {
    return csv_row(record_cells(index, reply, fahrenheit), end);
}

std::string json_line(std::uint32_t index, ReplyView reply, bool fahrenheit) {
    // Every text here is made of digits, letters, '/', ':' and '-': nothing
    // that JSON would need escaped.
    const _TEMP_RECORD r = decode_record(static_cast<std::uint16_t>(index), reply);
    std::string line;
    line.reserve(200);
    for (const RecordColumn& column : RECORD_COLUMNS) {
        // The unit key goes in just before the serial. This needs Serial not to be the first
        // column, since only the first key opens the object with "{".
        if (column.field == RecordField::Serial) {
            // The unit goes with the temperatures, before the serial.
            line += fahrenheit ? ",\"unit\":\"F\"" : ",\"unit\":\"C\"";
        }
        line += line.empty() ? "{\"" : ",\"";
        line += column.jsonKey;
        line += "\":";
        if (column.field == RecordField::Index) {
            append_uint(line, index + 1);
        } else if (column.jsonNumber) {
            // Numbers go in unquoted: a target text "36.5" becomes 36.5 and a difference "-2.2"
            // becomes -2.2.
            line += data_text(column.field, r, fahrenheit);
        } else {
            line += '"' + data_text(column.field, r, fahrenheit) + '"';
        }
    }
    // The raw bytes close every line, which always ends with a single "\n"; json_line takes no
    // LineEnd.
    line += ",\"raw\":\"" + raw_record_hex(reply);
    line += "\"}\n";
    return line;
}
