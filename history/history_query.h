// What the history answers: the verdict per check, one summary line per
// thermometer, and the kept records page by page. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history_db.h"
#include "record_rows.h"

// A check passes when |difference| <= tolerance. The tolerance is held in
// degrees Celsius; in Fahrenheit it and the difference are both scaled by
// 9/5 with no offset, so the verdict is the same in either unit.
inline constexpr double DEFAULT_TOLERANCE_CELSIUS = 0.3;
bool check_passes(std::int16_t differenceHundredths, double toleranceCelsius);
// "0.3" (C) or "0.54" in the given unit -> degrees Celsius; nullopt unless
// a plain non-negative decimal.
std::optional<double> parse_tolerance(const std::string& text, bool fahrenheit);
// The tolerance as the unit shows it: 0.3 C -> "0.3", in F "0.54".
std::string tolerance_text(double toleranceCelsius, bool fahrenheit);

// The time of a check as a number that sorts: packed date, hour, minute.
std::uint32_t check_stamp(const RecordFields& f);
// "2020-04-07T00:05" (ISO date and time); a date or time out of range keeps
// the record's own text, as the CSV does.
std::string check_time_text(const RecordFields& f);
// "2020-04-07" -> the first stamp of that day; nullopt unless a valid date.
std::optional<std::uint32_t> parse_since(const std::string& text);

struct HistoryFilter {
    std::string serial;                 // 16 hex digits; empty: every thermometer
    std::optional<std::uint32_t> since; // checks at or after this stamp
    double toleranceCelsius = DEFAULT_TOLERANCE_CELSIUS;
};

struct ThermometerSummary {
    std::string serial;
    long checks = 0;
    RecordFields first;
    RecordFields last;
    std::int16_t worstDifference = 0; // the largest |difference|
    long passed = 0;
    long failed = 0;
    bool lastPassed = false;
};

// One line per thermometer serial, in serial order.
bool history_summary(sqlite3* db, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                     std::string& error);

struct KeptRecord {
    std::int64_t id = 0;
    std::uint32_t index = 0; // 0-based, in the read it first came in
    RecordFields fields;
    std::optional<RawRecord> raw;
    std::string firstRead; // started of that read
};

// Up to `limit` records from `offset` on, by serial and time of check.
bool history_records(sqlite3* db, const HistoryFilter& filter, long offset, long limit,
                     std::vector<KeptRecord>& out, std::string& error);
// The reply those fields came in (the meter's own bytes where kept), for
// the record's CSV and JSON lines.
ReplyFrame kept_reply(const KeptRecord& record);
// Every record of the history once, in the columns of `kx2740 read -f csv`
// and a last one, first_read.
std::string history_csv_header(bool fahrenheit, LineEnd end = LineEnd::Lf);
std::string history_csv_line(const KeptRecord& record, bool fahrenheit, LineEnd end = LineEnd::Lf);
std::string history_json_line(const KeptRecord& record, bool fahrenheit);

// The summary's columns: serial,checks,first,last,last_difference,
// worst_difference,passed,failed,verdict (JSON: the same keys).
std::string summary_csv_header(LineEnd end = LineEnd::Lf);
std::string summary_csv_line(const ThermometerSummary& s, bool fahrenheit,
                             LineEnd end = LineEnd::Lf);
std::string summary_json_line(const ThermometerSummary& s, bool fahrenheit);
