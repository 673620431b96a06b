/*
 * Moves a stored record between its reply bytes, its raw fields and the texts shown for it.
 * encode_record_reply() and record_fields() write and read the same offsets; decode_record() also
 * unpacks the date and turns the serial bytes into hex text. Temperatures stay in hundredths of a
 * degree Celsius until text is made. Only then is Fahrenheit applied, in integer or double
 * arithmetic, and the result is cut off, not rounded.
 */
#include "protocol/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

void append_uint(std::string& out, std::uint32_t value) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Writes a value in hundredths as whole units, ".", and the tenths digit
// (and with `hundredths` the hundredths digit too).
std::string hundredths_text(std::uint32_t v, bool hundredths = false) {
    std::string text;
    // 3657 gives "36" and ".", then 57 / 10 = 5 for "36.5"; with hundredths, 3657 % 10 = 7 makes
    // "36.57".
    append_uint(text, v / 100);
    text.push_back('.');
    text.push_back(static_cast<char>('0' + (v % 100) / 10));
    if (hundredths) {
        text.push_back(static_cast<char>('0' + v % 10));
    }
    return text;
}

// A temperature in hundredths of the unit shown: in Fahrenheit t * 9/5 + 32,
// cut off.
std::uint32_t temperature_in_unit(std::uint32_t hundredthsCelsius, bool fahrenheit) {
    // Each integer step cuts off: 3657 * 9 = 32913, / 5 = 6582, + 3200 = 9782, shown as "97.8".
    return fahrenheit ? hundredthsCelsius * 9 / 5 + 3200 : hundredthsCelsius;
}

// The magnitude of a difference in hundredths of the unit shown: in
// Fahrenheit scaled by 9/5 with no offset, cut off.
std::uint32_t difference_magnitude_in_unit(std::int32_t hundredthsCelsius, bool fahrenheit) {
    const std::int64_t wide = hundredthsCelsius;
    // The value is widened to 64 bits before negating, so even the smallest 32-bit value has a
    // magnitude. -35 gives 35, and 35 * 9 / 5 = 63.0, so 63; 36 gives 64.8, cut to 64.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
    // Exact for whole hundredths: the cut-off is the integer quotient's.
    return static_cast<std::uint32_t>(
        difference_in_unit(static_cast<double>(magnitude), fahrenheit));
}

const char HEX_DIGITS[] = "0123456789ABCDEF";

} // namespace

double difference_in_unit(double hundredthsCelsius, bool fahrenheit) {
    return fahrenheit ? hundredthsCelsius * 9.0 / 5.0 : hundredthsCelsius;
}

double difference_from_unit(double hundredthsInUnit, bool fahrenheit) {
    return fahrenheit ? hundredthsInUnit * 5.0 / 9.0 : hundredthsInUnit;
}

double temperature_from_unit(double hundredthsInUnit, bool fahrenheit) {
    // The 32-degree offset (3200 hundredths) comes off before the 5/9 scaling: 9782 becomes 6582,
    // then 3656.67, not the 3657 it came from, because the forward step cut off.
    return difference_from_unit(fahrenheit ? hundredthsInUnit - 3200.0 : hundredthsInUnit,
                                fahrenheit);
}

RecordDate unpack_date(std::uint16_t packed) {
    RecordDate date{};
    date.day = packed & 0x1F;
    date.month = (packed >> 5) & 0x0F;
    date.year = (packed >> 9) & 0x7F;
    return date;
}

std::uint16_t pack_date(int year, int month, int day) {
    // Each part is masked to its width, so out-of-range input wraps instead of failing:
    // pack_date(2020, 4, 7) is 7 | 128 | 10240 = 10375, and a year of 2128 packs as 2000.
    return static_cast<std::uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) |
                                      (((year - 2000) & 0x7F) << 9));
}

ReplyFrame encode_record_reply(const RecordFields& f) {
    ReplyFrame reply{};
    reply[0] = FRAME_HEAD;
    reply[REPLY_OFF_ECHO] = CMD_READ_RECORD;
    put_u16le(reply, REC_OFF_DATE, f.date);
    reply[REC_OFF_MINUTE] = f.minute;
    reply[REC_OFF_HOUR] = f.hour;
    put_u16le(reply, REC_OFF_TARGET, f.targetTemp);
    put_u16le(reply, REC_OFF_BLACKBODY, f.blackBodyTemp);
    std::copy(f.serial.begin(), f.serial.end(), reply.begin() + REC_OFF_SERIAL);
    put_u16le(reply, REC_OFF_IRT_VERSION, f.irtVersion);
    // The signed difference goes in as its two's-complement bits: -35 is stored as 0xFFDD, and
    // record_fields() casts it back to -35.
    put_u16le(reply, REC_OFF_DIFFERENCE, static_cast<std::uint16_t>(f.difference));
    reply[REPLY_OFF_RECORD_MARK] = REPLY_MARK;
    return reply;
}

RecordFields record_fields(ReplyView reply) {
    RecordFields f;
    f.date = read_u16le(reply, REC_OFF_DATE);
    f.minute = reply[REC_OFF_MINUTE];
    f.hour = reply[REC_OFF_HOUR];
    f.targetTemp = read_u16le(reply, REC_OFF_TARGET);
    f.blackBodyTemp = read_u16le(reply, REC_OFF_BLACKBODY);
    std::copy_n(reply.begin() + REC_OFF_SERIAL, REC_SERIAL_LEN, f.serial.begin());
    f.irtVersion = read_u16le(reply, REC_OFF_IRT_VERSION);
    f.difference = static_cast<std::int16_t>(read_u16le(reply, REC_OFF_DIFFERENCE));
    return f;
}

// Unlike record_fields(), gives the date as its three parts and the serial as 16 hex digits; the
// index is only stored, not checked against the reply.
_TEMP_RECORD decode_record(std::uint16_t index, ReplyView reply) {
    _TEMP_RECORD r{};
    r.index = index;
    r.date = unpack_date(read_u16le(reply, REC_OFF_DATE));
    r.minute = reply[REC_OFF_MINUTE];
    r.hour = reply[REC_OFF_HOUR];
    r.irtVersion = read_u16le(reply, REC_OFF_IRT_VERSION);
    r.targetTemp = read_u16le(reply, REC_OFF_TARGET);
    r.blackBodyTemp = read_u16le(reply, REC_OFF_BLACKBODY);
    r.difference = static_cast<std::int16_t>(read_u16le(reply, REC_OFF_DIFFERENCE));
    r.serialNumber = format_serial(reply);
    return r;
}

std::string format_date(RecordDate date) {
    std::string text;
    append_uint(text, 2000u + date.year);
    text.push_back('/');
    append_uint(text, date.month);
    text.push_back('/');
    append_uint(text, date.day);
    return text;
}

std::string format_time_12h(unsigned hour, unsigned minute) {
    std::string text;
    // Hour 0 and hour 12 both show as 12; the AM/PM choice below tells them apart, so 0:05 is
    // "12:05AM" and 12:05 is "12:05PM".
    if (hour == 0) {
        text = "12";
    } else if (hour <= 11) {
        append_uint(text, hour);
    } else if (hour == 12) {
        text = "12";
    } else {
        append_uint(text, hour - 12);
    }
    text.push_back(':');
    if (minute < 10) {
        text.push_back('0');
    }
    append_uint(text, minute);
    text += hour < 12 ? "AM" : "PM";
    return text;
}

std::string format_temperature(std::uint32_t v, bool fahrenheit) {
    return hundredths_text(temperature_in_unit(v, fahrenheit));
}

std::string format_difference(std::int16_t d, bool fahrenheit) {
    // The sign is written apart from the magnitude, with a space after it, so cutting off always
    // goes toward zero: -35 becomes "- 0.3".
    std::string text = d < 0 ? "- " : "";
    return text + hundredths_text(difference_magnitude_in_unit(d, fahrenheit));
}

std::string temperature_hundredths_text(std::uint32_t v, bool fahrenheit) {
    return hundredths_text(temperature_in_unit(v, fahrenheit), true);
}

std::string difference_hundredths_text(std::int32_t d, bool fahrenheit) {
    std::string text = d < 0 ? "-" : "";
    return text + hundredths_text(difference_magnitude_in_unit(d, fahrenheit), true);
}

std::string limit_hundredths_text(double v, bool fahrenheit) {
    // Cut off toward zero, as the meter's own texts are, but not below a
    // whole hundredth that the arithmetic only just misses.
    constexpr double SLACK = 1e-6;
    const double scaled = difference_in_unit(v, fahrenheit);
    // Without the slack, a product such as 49.9999999 from 27.7777... * 9 / 5 would floor to 49;
    // adding 1e-6 first gives 50.
    const double magnitude = std::floor(std::fabs(scaled) + SLACK);
    const auto whole = static_cast<std::uint32_t>(std::min(magnitude, 4.0e9));
    // No minus when the magnitude cuts off to zero, so -0.4 hundredths gives "0.00", not "-0.00".
    return (scaled < 0 && whole != 0 ? "-" : "") + hundredths_text(whole, true);
}

std::string format_irt_version(std::uint16_t version) {
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        text.push_back(HEX_DIGITS[(version >> shift) & 0xF]);
    }
    return text;
}

std::string format_serial(ReplyView reply) {
    std::string text;
    text.reserve(REC_SERIAL_LEN * 2);
    // Two upper-case digits per byte, high nibble first: a byte 0x0F adds "0F", and the 8 bytes
    // make 16 digits.
    for (std::size_t i = 0; i < REC_SERIAL_LEN; ++i) {
        const std::uint8_t b = reply[REC_OFF_SERIAL + i];
        text.push_back(HEX_DIGITS[b >> 4]);
        text.push_back(HEX_DIGITS[b & 0xF]);
    }
    return text;
}
