// Fuzz entry for a reply as the read sees it: the reply checks, the record
// decode, the texts in both units, what each text becomes in its worksheet
// cell and the archive's CSV line. Beyond "no crash": every text is short,
// numbers use "." and plain digits, and a date or a time out of range never
// becomes a date or time value (hour 24 is the one exception the record's
// 12-hour text allows: "12:mmPM").
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/frames.h"
#include "protocol/record.h"
#include "protocol/record_rows.h"
#include "spreadsheet/automation/entered_text.h"

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool only_chars(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// "36.5", "- 0.4": digits, one ".", one digit after it, an optional "- ".
void check_number_text(const std::string& text, bool signedText) {
    require(!text.empty() && text.size() <= 12);
    std::string_view digits = text;
    if (signedText && digits.starts_with("- ")) {
        digits.remove_prefix(2);
    }
    const std::size_t dot = digits.find('.');
    require(dot != std::string_view::npos && dot > 0 && dot == digits.size() - 2);
    require(only_chars(digits.substr(0, dot), "0123456789"));
    require(only_chars(digits.substr(dot + 1), "0123456789"));
    const EnteredValue v = interpret_entered_text(text, "0.0");
    require(v.kind == EnteredKind::Number && std::isfinite(v.number));
    require((v.number < 0) == (text.starts_with("- ") && v.number != 0));
}

bool valid_time(unsigned hour, unsigned minute) {
    return hour <= 23 && minute <= 59;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReplyFrame reply{};
    std::copy_n(data, std::min(size, reply.size()), reply.begin());
    const ReplyView view(reply);

    // The checks answer for exactly the bytes they name.
    require(is_record_reply(view) == (reply[REPLY_OFF_ECHO] == CMD_READ_RECORD &&
                                      reply[REPLY_OFF_RECORD_MARK] == REPLY_MARK));
    require(is_short_reply(view, reply[REPLY_OFF_ECHO]) ==
            (reply[REPLY_OFF_SHORT_MARK] == REPLY_MARK));
    require(reply_record_count(view) == (reply[2] | reply[3] << 8));

    const std::uint16_t index = size > REPLY_SIZE ? data[REPLY_SIZE] : 0;
    const _TEMP_RECORD r = decode_record(index, view);
    const RecordFields f = record_fields(view);
    require(f.hour == r.hour && f.minute == r.minute && f.targetTemp == r.targetTemp);

    // Date cell (general format): a date value only for a calendar date.
    const std::string date = format_date(r.date);
    require(date.size() <= 10 && only_chars(date, "0123456789/"));
    const EnteredValue dateCell = interpret_entered_text(date, "");
    require((dateCell.kind == EnteredKind::Date) == is_valid_date(r.date));
    require(dateCell.kind == EnteredKind::Date || dateCell.kind == EnteredKind::Text);

    // Time cell: a time value only for a valid time, or hour 24.
    const std::string time = format_time_12h(r.hour, r.minute);
    require(time.size() <= 9 && only_chars(time, "0123456789:APM")); // "243:255PM"
    const EnteredValue timeCell = interpret_entered_text(time, "");
    if (timeCell.kind == EnteredKind::Time) {
        require(valid_time(r.hour, r.minute) || (r.hour == 24 && r.minute <= 59));
        const double expected = ((r.hour % 24) * 60 + r.minute) / 1440.0;
        require(r.hour == 24 ? std::abs(timeCell.number - (12 * 60 + r.minute) / 1440.0) < 1e-9
                             : std::abs(timeCell.number - expected) < 1e-9);
    } else {
        require(timeCell.kind == EnteredKind::Text && !(valid_time(r.hour, r.minute)));
    }

    // IRT version and serial stay texts.
    const std::string version = format_irt_version(r.irtVersion);
    require(version.size() == 6 && interpret_entered_text(version, "").kind == EnteredKind::Text);
    require(r.serialNumber.size() == 16 && only_chars(r.serialNumber, "0123456789ABCDEF"));
    require(interpret_entered_text(r.serialNumber, TEXT_NUMBER_FORMAT).kind == EnteredKind::Text);

    for (bool fahrenheit : {false, true}) {
        check_number_text(format_temperature(r.targetTemp, fahrenheit), false);
        check_number_text(format_temperature(r.blackBodyTemp, fahrenheit), false);
        check_number_text(format_difference(r.difference, fahrenheit), true);

        // The archive's line: eight plain fields, nothing to quote, and a
        // date or time field in ISO form only when it is valid.
        const std::string line = csv_line(index, view, fahrenheit);
        require(line.size() < 128 && line.ends_with("\n"));
        require(line.find_first_of("\"\r\n") == line.size() - 1);
        require(std::count(line.begin(), line.end(), ',') == 7);
        const std::string iso = iso_date_text(r.date);
        require(iso.find('-') == std::string::npos || is_valid_date(r.date));
        const std::string t24 = time_24h_text(r.hour, r.minute);
        require((t24.size() == 5 && t24[2] == ':') == valid_time(r.hour, r.minute));
    }
    return 0;
}
