// A memory record as the meter stores it, and the texts made from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/frames.h"

// Record layout within a read-record reply (little-endian fields).
inline constexpr std::size_t REC_OFF_DATE = 2;
inline constexpr std::size_t REC_OFF_MINUTE = 4;
inline constexpr std::size_t REC_OFF_HOUR = 5;
inline constexpr std::size_t REC_OFF_TARGET = 10;
inline constexpr std::size_t REC_OFF_BLACKBODY = 12;
inline constexpr std::size_t REC_OFF_SERIAL = 14;
inline constexpr std::size_t REC_SERIAL_LEN = 8;
inline constexpr std::size_t REC_OFF_IRT_VERSION = 22;
inline constexpr std::size_t REC_OFF_DIFFERENCE = 26;

// Packed date: bits 0-4 day, 5-8 month, 9-15 year minus 2000.
struct RecordDate {
    std::uint16_t day : 5;
    std::uint16_t month : 4;
    std::uint16_t year : 7;
};

struct _TEMP_RECORD {
    std::uint16_t index;
    RecordDate date;
    std::uint8_t minute;
    std::uint8_t hour;
    std::uint16_t irtVersion;
    std::uint16_t targetTemp;    // hundredths of a degree Celsius
    std::uint16_t blackBodyTemp; // hundredths of a degree Celsius
    std::int16_t difference;     // hundredths of a degree Celsius
    std::string serialNumber;    // 16 upper-case hex digits
};

RecordDate unpack_date(std::uint16_t packed);
// The packed date word: day | month << 5 | (year - 2000) << 9.
std::uint16_t pack_date(int year, int month, int day);

// A record's fields as the meter stores them: what a read-record reply
// carries, before any text is made of it.
struct RecordFields {
    std::uint16_t date = 0; // packed, see pack_date()
    std::uint8_t minute = 0;
    std::uint8_t hour = 0;
    std::uint16_t targetTemp = 0;    // hundredths of a degree Celsius
    std::uint16_t blackBodyTemp = 0; // hundredths of a degree Celsius
    std::array<std::uint8_t, REC_SERIAL_LEN> serial = {};
    std::uint16_t irtVersion = 0;
    std::int16_t difference = 0; // hundredths of a degree Celsius
};

// The reply the meter sends for a stored record: head, echo CMD_READ_RECORD,
// the fields at their offsets, REPLY_MARK at byte 28. The inverse of
// record_fields(); used by the simulated meter, the tests and the benchmarks.
ReplyFrame encode_record_reply(const RecordFields& fields);
// The fields of a record reply, as stored (no range checks).
RecordFields record_fields(ReplyView reply);

_TEMP_RECORD decode_record(std::uint16_t index, ReplyView reply);

// A difference of two temperatures (a limit, a guard band) in hundredths of
// the unit shown: in Fahrenheit scaled by 9/5 with no 32-degree offset, not
// cut off. A difference of 0.5 degrees Celsius is 0.9 in Fahrenheit.
double difference_in_unit(double hundredthsCelsius, bool fahrenheit);
// The inverse: a difference typed or read in the unit shown, in hundredths
// of a degree Celsius.
double difference_from_unit(double hundredthsInUnit, bool fahrenheit);
// A temperature typed or read in the unit shown, in hundredths of a degree
// Celsius: in Fahrenheit (t - 32) * 5/9.
double temperature_from_unit(double hundredthsInUnit, bool fahrenheit);

// "2020/4/7"
std::string format_date(RecordDate date);
// "1:07PM", "12:05AM"
std::string format_time_12h(unsigned hour, unsigned minute);
// One decimal, truncated: 3657 -> "36.5" (Celsius) or "97.8" (Fahrenheit).
std::string format_temperature(std::uint32_t hundredthsCelsius, bool fahrenheit);
// "- " before a negative difference; in Fahrenheit a difference is scaled
// by 9/5 and takes no 32-degree offset.
std::string format_difference(std::int16_t hundredthsCelsius, bool fahrenheit);
// The same to the hundredth the meter gives, cut off in Fahrenheit as above,
// with a plain minus sign: 3657 -> "36.57" or "97.82"; -35 -> "-0.35", in
// Fahrenheit "-0.63". A limit or a guard band (a magnitude of a
// difference) is written as a difference.
std::string temperature_hundredths_text(std::uint32_t hundredthsCelsius, bool fahrenheit);
std::string difference_hundredths_text(std::int32_t hundredthsCelsius, bool fahrenheit);
// A limit or a guard band, held as hundredths of a degree Celsius that
// need not be whole (one typed in Fahrenheit), as a difference is written:
// 30 -> "0.30", in Fahrenheit "0.54"; 27.78 (0.5 F) -> "0.50" in Fahrenheit.
std::string limit_hundredths_text(double hundredthsCelsius, bool fahrenheit);
// "0x%04X"
std::string format_irt_version(std::uint16_t version);
// "%02X" per byte of the 8 serial bytes, in stored order.
std::string format_serial(ReplyView reply);
