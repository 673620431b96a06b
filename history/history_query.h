// What the history answers: one summary line per thermometer with the
// verdicts kept with its checks (or, for a "what if", the verdicts a rule
// given now would give), and the kept records page by page. Reads only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_db.h"
#include "history/history_limits.h"
#include "protocol/record_rows.h"

// The time of a check as a number that sorts: packed date, hour, minute.
std::uint32_t check_stamp(const RecordFields& f);
// "2020-04-07T00:05" (ISO date and time); a date or time out of range keeps
// the record's own text, as the CSV does.
std::string check_time_text(const RecordFields& f);
// "2020-04-07" -> the first stamp of that day; nullopt unless a valid date.
std::optional<std::uint32_t> parse_since(const std::string& text);
// "2020-04-07" -> the last stamp of that day; nullopt unless a valid date.
std::optional<std::uint32_t> parse_until(const std::string& text);

struct HistoryFilter {
    std::string serial;                 // 16 hex digits; empty: every thermometer
    std::optional<std::uint32_t> since; // checks at or after this stamp
    std::optional<std::uint32_t> until; // checks at or before this stamp
    std::optional<std::int64_t> read;   // only the records of this read (its id)
    // A "what if": every check judged by this rule instead of its kept verdict.
    std::optional<Rule> whatIf;
};

// What decided a check: the limit and guard band (hundredths of a degree
// Celsius), the verdict, and whether it was fixed when the check was kept
// (false: evaluated when an older file was brought up to date, or now for a
// "what if").
struct Judgement {
    double limit = 0;
    double guardBand = 0;
    Verdict verdict = Verdict::Fail;
    bool fixedAtCheck = false;
    std::string rule;
};

struct ThermometerSummary {
    std::string serial;
    long checks = 0;
    RecordFields first;
    RecordFields last;
    std::int16_t worstDifference = 0; // the largest |difference|
    long passed = 0;
    long conditional = 0;
    long failed = 0;
    Verdict lastVerdict = Verdict::Fail;
    double lastLimit = 0;
};

// One check added to the lines it belongs to, the checks coming in the
// summary's order (serial, stamp, difference, verdict, limit, blackbody):
// the one rule of a summary line, for the history's rows and the server's.
void add_to_summary(std::vector<ThermometerSummary>& out, std::string_view serial,
                    std::uint32_t stamp, std::int16_t difference, std::string_view verdict,
                    double limit, std::uint32_t blackbody, const HistoryFilter& filter);

// One line per thermometer serial, in serial order.
bool history_summary(sqlite3* db, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                     std::string& error);
// The serial of the summary's first line (empty when it has none), read
// from the index's first row alone.
bool history_first_serial(sqlite3* db, const HistoryFilter& filter, std::string& serial,
                          std::string& error);

// Where a record stands in the order of the pages: the columns of that
// order, so that a page continues right after the last record of the one
// before without stepping past the earlier ones.
struct RecordKey {
    std::string serial;
    std::int64_t stamp = 0;
    std::int64_t difference = 0;
    std::string verdict;
    std::int64_t limit = 0;
    std::int64_t blackbody = 0;
    std::int64_t id = 0;
};

struct KeptRecord {
    std::int64_t id = 0;
    std::uint32_t index = 0; // 0-based, in the read it first came in
    RecordFields fields;
    std::optional<RawRecord> raw;
    std::string firstRead; // started of that read
    std::int64_t firstReadId = 0;
    std::string firstReadMeter; // the USB serial of the meter of that read; empty: unknown
    Judgement kept;             // as kept with the record
    std::int64_t seq = 0;       // its place in the chain (SettingsInForce::at)
    // Where the record came from: the meter, or an import (a file's texts),
    // with the SHA-256 of the file of the import event that kept it; empty
    // when not known (a server's copy).
    std::string origin; // "meter", "import"
    std::string importSha256;
};
// The kept judgement, or the "what if" of the filter.
Judgement judgement(const KeptRecord& record, const HistoryFilter& filter);

// Up to `limit` records by serial and time of check: from the first when
// `after` holds none, else from the one after it. `after` then holds the
// key of the last record given, for the next page.
bool history_records(sqlite3* db, const HistoryFilter& filter, std::optional<RecordKey>& after,
                     long limit, std::vector<KeptRecord>& out, std::string& error);
// Every record in that order, one statement stepped to the end; `each`
// returns false to stop early.
bool history_each_record(sqlite3* db, const HistoryFilter& filter,
                         const std::function<bool(KeptRecord&&)>& each, std::string& error);
// The statements the reads above prepare, each shape once, for a look at
// how SQLite plans them.
std::vector<std::string> history_statements();
// The reply those fields came in (the meter's own bytes where kept), for
// the record's CSV and JSON lines.
ReplyFrame kept_reply(const KeptRecord& record);
// Every record of the history once, in the columns of `kx2740 read -f csv`
// (their texts as a read gives them), then first_read and what decided its
// verdict to the hundredth: difference_hundredths,limit,guard_band,verdict,
// decided ("check", "import precision" for a file's tenths judged on their
// worst case, or "migration"; "what if" for a rule given now), and rule
// (evaluated_with for a "what if"). JSON: the same keys, then origin ("meter"
// or "import", with import_sha256); its raw is null for a record that did
// not come from the meter.
// The same as cells, for a table.
std::vector<std::string> history_headings(bool fahrenheit, const HistoryFilter& filter = {});
std::vector<std::string> history_cells(const KeptRecord& record, bool fahrenheit,
                                       const HistoryFilter& filter = {});
std::string history_csv_header(bool fahrenheit, const HistoryFilter& filter = {},
                               LineEnd end = LineEnd::Lf);
std::string history_csv_line(const KeptRecord& record, bool fahrenheit,
                             const HistoryFilter& filter = {}, LineEnd end = LineEnd::Lf);
std::string history_json_line(const KeptRecord& record, bool fahrenheit,
                              const HistoryFilter& filter = {});

// The summary's columns: serial,checks,first,last,last_difference,limit,
// worst_difference,passed,conditional,failed,verdict, with evaluated_with
// for a "what if" (JSON: the same keys). Differences and the limit of the
// last check to the hundredth.
// The same as cells, for a table.
std::vector<std::string> summary_headings(const HistoryFilter& filter = {});
std::vector<std::string> summary_cells(const ThermometerSummary& s, bool fahrenheit,
                                       const HistoryFilter& filter = {});
std::string summary_csv_header(const HistoryFilter& filter = {}, LineEnd end = LineEnd::Lf);
std::string summary_csv_line(const ThermometerSummary& s, bool fahrenheit,
                             const HistoryFilter& filter = {}, LineEnd end = LineEnd::Lf);
std::string summary_json_line(const ThermometerSummary& s, bool fahrenheit,
                              const HistoryFilter& filter = {});
