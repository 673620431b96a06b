// A record as a line of data for files and pipes: CSV (RFC 4180) and JSON
// lines. The values are the ones the worksheet shows (one decimal,
// truncated), written as plain decimals with "." whatever the locale; a date
// and a time that are valid become ISO 8601 and 24-hour texts, anything else
// keeps the record's own text so that nothing out of range looks plausible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames.h"
#include "protocol/record.h"

// True when year, month and day form a date of the calendar.
bool is_valid_date(RecordDate date);
// "2020-04-07", or the record's own text ("2020/13/5") when not a valid date.
std::string iso_date_text(RecordDate date);
// "2020-04-07" -> the packed date word (see pack_date()), which sorts as the
// days do; nullopt unless a valid date of the years a record can hold.
std::optional<std::uint16_t> parse_iso_date(std::string_view text);
// "00:05", "13:07", or the record's own text ("13:00PM") for an hour past
// 23 or a minute past 59.
std::string time_24h_text(unsigned hour, unsigned minute);
// "36.5"; in Fahrenheit the worksheet's value ("97.8").
std::string plain_temperature(std::uint32_t hundredthsCelsius, bool fahrenheit);
// "-2.2", "0.5": the worksheet's difference with a plain minus sign.
std::string plain_difference(std::int16_t hundredthsCelsius, bool fahrenheit);
// 26 record bytes (reply bytes 2..27) as 52 lower-case hex digits.
std::string raw_record_hex(ReplyView reply);

// How a CSV line ends: in LF by default, so that grep, cut and awk see clean
// fields, or in CRLF as RFC 4180 has it (kx2740 --crlf). A reader of our
// CSVs takes either.
enum class LineEnd { Lf, Crlf };
const char* line_end_text(LineEnd end); // "\n" or "\r\n"

// A CSV field (RFC 4180): quoted, its quotes doubled, when it holds a comma,
// a quote, a line break or another control character (a device's strings,
// a rule, an event's details); a byte that is not part of UTF-8 becomes
// U+FFFD, so that the file is UTF-8 whatever a kept text holds.
std::string csv_field(std::string_view text);
// The cells as one CSV line: each a csv_field, joined by commas, and the end.
std::string csv_row(const std::vector<std::string>& cells, LineEnd end = LineEnd::Lf);
// One CSV line's cells (RFC 4180 quotes), without its line end; nullopt
// for a quote that is not closed.
std::optional<std::vector<std::string>> csv_cells(std::string_view line);
// A JSON string: quoted, with '"', '\\' and the control characters escaped
// (U+0000..U+001F, U+007F and U+0080..U+009F as \u001b). What is written
// out is UTF-8: a byte that is not part of UTF-8 becomes U+FFFD. An event's
// details keep their bytes as given (JsonBytes::AsGiven, control characters
// below U+0020 escaped and nothing else), so that a kept event's details
// are made again exactly as they were written.
enum class JsonBytes { Valid, AsGiven };
std::string json_string(std::string_view text, JsonBytes bytes = JsonBytes::Valid);

// The header's cells, with the unit in the temperature columns:
// Index,Date,Time,IRT Version,Target TEMP(℃),BlackBody(℃),Difference(℃),SerialNumber
std::vector<std::string> record_headings(bool fahrenheit);
// One record's cells as its CSV line has them; `index` is 0-based.
std::vector<std::string> record_cells(std::uint32_t index, ReplyView reply, bool fahrenheit);
// The header line, with the unit in the temperature columns:
// Index,Date,Time,IRT Version,Target TEMP(℃),BlackBody(℃),Difference(℃),SerialNumber
std::string csv_header(bool fahrenheit, LineEnd end = LineEnd::Lf);
// One record line; `index` is 0-based, the line's Index 1-based.
// No field can hold a comma, a quote or a line break, so none is quoted.
std::string csv_line(std::uint32_t index, ReplyView reply, bool fahrenheit,
                     LineEnd end = LineEnd::Lf);
// One JSON object on a line of its own, ending in "\n":
// {"index":1,"date":"2020-04-07","time":"00:05","irt_version":"0x0102",
//  "target":36.5,"blackbody":36.0,"difference":0.5,"unit":"C",
//  "serial":"000AFF102030405B","raw":"<52 hex digits>"}
std::string json_line(std::uint32_t index, ReplyView reply, bool fahrenheit);
