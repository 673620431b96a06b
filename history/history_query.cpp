/*
 * Reads kept thermometer checks from an SQLite history and gives them out as per-serial summaries,
 * as pages of records, as a walk over every record, and as CSV or JSON lines. Every statement is
 * built from one HistoryFilter by where() and records_sql(), and bind_filter() fills the same
 * parameter numbers: ?1 serial, ?2 first stamp, ?11 last stamp, ?12 read, and ?3..?10 for a page's
 * size and key. The SQL text and the bindings must therefore change together. Rows arrive in
 * ORDER, which summaries rely on to fold each serial's rows together and pages rely on to resume
 * after a seven-column key. When the filter carries a "what if" rule, limits and verdicts are
 * judged again by that rule instead of being taken as kept.
 */
#include "history/history_query.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>

#include "protocol/record_rows.h"

namespace {

// Inverse of check_stamp(): the date comes from the upper 16 bits, the hour from bits 8–15 and the
// minute from the low byte. Every other field keeps its default.
RecordFields fields_from_stamp(std::uint32_t stamp) {
    RecordFields f;
    f.date = static_cast<std::uint16_t>(stamp >> 16);
    f.hour = static_cast<std::uint8_t>(stamp >> 8);
    f.minute = static_cast<std::uint8_t>(stamp);
    return f;
}

// Hex text to bytes, two digits per byte with the high nibble first. `out` is zeroed first, so a
// short text leaves trailing zero bytes. A character that is not a hex digit counts as 0. Example:
// "1A2" gives 0x1A, then zeros, because the lone last digit is dropped.
void serial_bytes(const unsigned char* text, int len,
                  std::array<std::uint8_t, REC_SERIAL_LEN>& out) {
    out.fill(0);
    auto nibble = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
    };
    // `i + 1 < len` takes only whole pairs, and the second bound stops at REC_SERIAL_LEN bytes
    // however long the text is.
    for (int i = 0; i + 1 < len && i / 2 < static_cast<int>(REC_SERIAL_LEN); i += 2) {
        out[i / 2] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    }
}

// The filter's last day and read (?11, ?12), after its other terms.
std::string until_and_read(const HistoryFilter& filter) {
    // The read term matches any read listed for the record in record_reads, not only its first
    // read.
    return std::string(filter.until ? " AND stamp <= ?11" : "") +
           (filter.read ? " AND records.id IN (SELECT record FROM record_reads WHERE read = ?12)"
                        : "");
}

// WHERE for the filter; ?1 the serial, ?2 the first stamp, ?11 the last,
// ?12 the read (?3 and ?4..?10 are a page's size and key).
std::string where(const HistoryFilter& filter) {
    // The stamp term is always written: with no first day, ?2 is bound to 0, which every stamp
    // passes.
    return std::string(" WHERE stamp >= ?2") + (filter.serial.empty() ? "" : " AND serial = ?1") +
           until_and_read(filter);
}

// Must get the filter the statement was built from. It binds ?1, ?11 and ?12 only when where()
// wrote their terms, and binds ?2 every time. SQLITE_TRANSIENT makes SQLite copy the serial text.
bool bind_filter(sqlite3_stmt* st, const HistoryFilter& filter) {
    if (!filter.serial.empty()) {
        sqlite3_bind_text(st, 1, filter.serial.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(st, 2, filter.since.value_or(0));
    if (filter.until) {
        sqlite3_bind_int64(st, 11, *filter.until);
    }
    if (filter.read) {
        sqlite3_bind_int64(st, 12, *filter.read);
    }
    return true;
}

// The order of the summary's index, so that no sort is needed.
constexpr const char* ORDER =
    " ORDER BY serial, stamp, difference, verdict, limit_hundredths, blackbody, records.id";

// Judges a difference anew by the filter's rule: the limit from the rule's ranges at that
// blackbody, and rule.guard as a fixed guard band. Example: tolerance "35.5..42.0=0.2,0.3",
// blackbody 3700, difference 25, guard 0 gives limit 20 and Fail, since |25| > 20 + 0.
Judgement what_if(const Rule& rule, std::uint32_t blackbody, std::int32_t difference) {
    Judgement j;
    j.limit = limit_for(rule.limits, blackbody);
    j.guardBand = rule.guard;
    j.verdict = judge(difference, j.limit, rule.guard);
    j.rule = rule_text(rule);
    return j;
}

// First match wins: a what-if, then a verdict not fixed at the check ("migration"), then a rule
// text carrying the import-precision note, else "check".
std::string decided_text(const Judgement& j, const HistoryFilter& filter) {
    return filter.whatIf                         ? "what if"
           : !j.fixedAtCheck                     ? "migration"
           : decided_on_import_precision(j.rule) ? "import precision"
                                                 : "check";
}

// Reads only the columns of the summary's index, in its order, so add_to_summary sees each
// serial's rows together and in stamp order.
std::string summary_sql(const HistoryFilter& filter) {
    return "SELECT serial, stamp, difference, verdict, limit_hundredths, blackbody FROM records" +
           where(filter) + ORDER;
}

// The first row in summary order, so the smallest serial that has a matching record.
std::string first_serial_sql(const HistoryFilter& filter) {
    return summary_sql(filter) + " LIMIT 1";
}

} // namespace

// Date in the high bits, so a later day always compares greater whatever its hour. Example: date
// 0x1234 at 09:30 gives 0x1234091E.
std::uint32_t check_stamp(const RecordFields& f) {
    return static_cast<std::uint32_t>(f.date) << 16 | static_cast<std::uint32_t>(f.hour) << 8 |
           f.minute;
}

std::string check_time_text(const RecordFields& f) {
    return iso_date_text(unpack_date(f.date)) + "T" + time_24h_text(f.hour, f.minute);
}

// Only "YYYY-MM-DD" is accepted. from_chars must consume each field whole, so spaces or a '+'
// fail. The result is the day's stamp with hour and minute zero, the smallest stamp of that day.
std::optional<std::uint32_t> parse_since(const std::string& text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const char* p = text.data();
    if (std::from_chars(p, p + 4, year).ptr != p + 4 ||
        std::from_chars(p + 5, p + 7, month).ptr != p + 7 ||
        std::from_chars(p + 8, p + 10, day).ptr != p + 10 || year < 2000 || year > 2127) {
        return std::nullopt;
    }
    const std::uint16_t packed = pack_date(year, static_cast<int>(month), static_cast<int>(day));
    // Validity is judged on the date after packing and unpacking, with the month checked
    // separately.
    if (month < 1 || month > 12 || !is_valid_date(unpack_date(packed))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(packed) << 16;
}

// Setting all 16 low bits puts the stamp at or above every hour and minute of that day, so "stamp
// <= ?11" keeps the whole last day.
std::optional<std::uint32_t> parse_until(const std::string& text) {
    const std::optional<std::uint32_t> first = parse_since(text);
    return first ? std::optional<std::uint32_t>(*first | 0xFFFFu) : std::nullopt;
}

// True with an empty `serial` when nothing matches. `error` is set only when prepare or step
// fails, and the statement is finalized on every path after a successful prepare.
bool history_first_serial(sqlite3* db, const HistoryFilter& filter, std::string& serial,
                          std::string& error) {
    serial.clear();
    const std::string sql = first_serial_sql(filter);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    bind_filter(st, filter);
    const int code = sqlite3_step(st);
    if (code == SQLITE_ROW) {
        serial.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
    const bool ok = code == SQLITE_ROW || code == SQLITE_DONE;
    if (!ok) {
        error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return ok;
}

// Starts a new entry whenever the serial differs from the last entry's, so rows must come grouped
// by serial, as ORDER gives them. `first` is set once per entry. `last`, lastVerdict and lastLimit
// are overwritten by each row and end as the latest stamp's. The worst difference is the largest
// |difference| and the earlier one wins a tie: -30 then 30 keeps -30.
void add_to_summary(std::vector<ThermometerSummary>& out, std::string_view serial,
                    std::uint32_t stamp, std::int16_t difference, std::string_view verdict,
                    double limit, std::uint32_t blackbody, const HistoryFilter& filter) {
    if (out.empty() || out.back().serial != serial) {
        ThermometerSummary s;
        s.serial = serial;
        s.first = fields_from_stamp(stamp);
        s.first.difference = difference;
        s.worstDifference = difference;
        out.push_back(std::move(s));
    }
    ThermometerSummary& s = out.back();
    s.checks += 1;
    s.last = fields_from_stamp(stamp);
    s.last.difference = difference;
    if (std::abs(difference) > std::abs(s.worstDifference)) {
        s.worstDifference = difference;
    }
    if (filter.whatIf) {
        const Judgement j = what_if(*filter.whatIf, blackbody, difference);
        s.lastVerdict = j.verdict;
        s.lastLimit = j.limit;
    } else {
        // A verdict text that names no verdict counts as a failure.
        s.lastVerdict = verdict_named(std::string(verdict)).value_or(Verdict::Fail);
        s.lastLimit = limit;
    }
    // A NotJudged row still adds to `checks` but to none of passed, conditional or failed, so
    // those three can sum to less than checks.
    if (s.lastVerdict != Verdict::NotJudged) {
        (s.lastVerdict == Verdict::Pass          ? s.passed
         : s.lastVerdict == Verdict::Conditional ? s.conditional
                                                 : s.failed) += 1;
    }
}

// `out` is cleared first. On a failed step it keeps the entries folded before the failure. A NULL
// serial or verdict is read as empty text.
bool history_summary(sqlite3* db, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                     std::string& error) {
    out.clear();
    // The index (serial, stamp, difference) answers this on its own.
    const std::string sql = summary_sql(filter);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    bind_filter(st, filter);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* serial = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        add_to_summary(out,
                       std::string_view(serial ? serial : "",
                                        static_cast<std::size_t>(sqlite3_column_bytes(st, 0))),
                       static_cast<std::uint32_t>(sqlite3_column_int64(st, 1)),
                       static_cast<std::int16_t>(sqlite3_column_int(st, 2)), verdict ? verdict : "",
                       sqlite3_column_double(st, 4),
                       static_cast<std::uint32_t>(sqlite3_column_int(st, 5)), filter);
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

namespace {

// kept_record() and record_key() read these columns by position (0 the id … 21 the import hash),
// so a new column belongs at the end. Column 21 is NULL unless the read's source starts with
// "import ", and '' when no import event is found. kept_record() tells origins apart by NULL
// versus text.
constexpr const char* RECORD_COLUMNS =
    "SELECT records.id, first_index, date, hour, minute, irt_version, serial, target,"
    " blackbody, difference, raw, reads.started, limit_hundredths, guard_hundredths, verdict,"
    " verdict_fixed, rule, stamp, first_read, reads.usb_serial, records.seq,"
    // The import event that kept a record of an imported file: the first
    // after it in the chain that names its read (or an export's reads).
    " CASE WHEN reads.source LIKE 'import %' THEN coalesce((SELECT json_extract(details,"
    " '$.sha256') FROM events WHERE events.seq > records.seq AND kind = 'import' AND"
    " (json_extract(details, '$.read') = records.first_read OR"
    " json_extract(details, '$.export') IS NOT NULL) ORDER BY events.seq LIMIT 1), '') END"
    " FROM records JOIN reads ON reads.id = records.first_read";

// The records' statement: every one, or a page (?3 its size) that starts
// after the key in ?4..?10. Past a key, the key seeks in the index and the
// first stamp only filters (`+stamp`): the key is at or after it already.
std::string records_sql(const HistoryFilter& filter, bool paged, bool continued) {
    // Three shapes. The first page or a full walk uses where(). Continuing without a serial
    // compares all seven key columns as one row value. Continuing with a serial fixes it by ?1 and
    // compares the remaining six.
    std::string sql = RECORD_COLUMNS;
    if (!continued) {
        sql += where(filter);
    } else if (filter.serial.empty()) {
        sql += " WHERE (serial, stamp, difference, verdict, limit_hundredths, blackbody,"
               " records.id) > (?4, ?5, ?6, ?7, ?8, ?9, ?10) AND +stamp >= ?2" +
               until_and_read(filter);
    } else {
        sql += " WHERE serial = ?1 AND (stamp, difference, verdict, limit_hundredths, blackbody,"
               " records.id) > (?5, ?6, ?7, ?8, ?9, ?10) AND +stamp >= ?2" +
               until_and_read(filter);
    }
    return sql + ORDER + (paged ? " LIMIT ?3" : "");
}

// The raw bytes are kept only when the blob is exactly a RawRecord long; otherwise `raw` stays
// empty. An unknown verdict text reads as Fail. Column 17, the stamp, is read only by
// record_key().
KeptRecord kept_record(sqlite3_stmt* st) {
    KeptRecord r;
    r.id = sqlite3_column_int64(st, 0);
    r.index = static_cast<std::uint32_t>(sqlite3_column_int64(st, 1));
    r.fields.date = static_cast<std::uint16_t>(sqlite3_column_int(st, 2));
    r.fields.hour = static_cast<std::uint8_t>(sqlite3_column_int(st, 3));
    r.fields.minute = static_cast<std::uint8_t>(sqlite3_column_int(st, 4));
    r.fields.irtVersion = static_cast<std::uint16_t>(sqlite3_column_int(st, 5));
    serial_bytes(sqlite3_column_text(st, 6), sqlite3_column_bytes(st, 6), r.fields.serial);
    r.fields.targetTemp = static_cast<std::uint16_t>(sqlite3_column_int(st, 7));
    r.fields.blackBodyTemp = static_cast<std::uint16_t>(sqlite3_column_int(st, 8));
    r.fields.difference = static_cast<std::int16_t>(sqlite3_column_int(st, 9));
    if (sqlite3_column_bytes(st, 10) == static_cast<int>(RawRecord().size())) {
        RawRecord raw{};
        const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 10));
        std::copy(blob, blob + raw.size(), raw.begin());
        r.raw = raw;
    }
    r.firstRead = column_text(st, 11);
    r.kept.limit = sqlite3_column_double(st, 12);
    r.kept.guardBand = sqlite3_column_double(st, 13);
    r.kept.verdict = verdict_named(column_text(st, 14)).value_or(Verdict::Fail);
    r.kept.fixedAtCheck = sqlite3_column_int(st, 15) == 1;
    r.kept.rule = column_text(st, 16);
    r.firstReadId = sqlite3_column_int64(st, 18);
    r.firstReadMeter = column_text(st, 19);
    r.seq = sqlite3_column_int64(st, 20);
    // NULL means the first read did not come from an import.
    if (sqlite3_column_type(st, 21) == SQLITE_NULL) {
        r.origin = "meter";
    } else {
        r.origin = "import";
        r.importSha256 = column_text(st, 21);
    }
    return r;
}

// The key of the row the statement stands on.
RecordKey record_key(sqlite3_stmt* st) {
    RecordKey k;
    k.serial = column_text(st, 6);
    k.stamp = sqlite3_column_int64(st, 17);
    k.difference = sqlite3_column_int64(st, 9);
    k.verdict = column_text(st, 14);
    k.limit = sqlite3_column_int64(st, 12);
    k.blackbody = sqlite3_column_int64(st, 8);
    k.id = sqlite3_column_int64(st, 0);
    return k;
}

// Steps `sql` with the filter and the key bound to its end, or until
// `each` returns false; `each` gets the statement on its row.
bool step_records(sqlite3* db, const std::string& sql, const HistoryFilter& filter,
                  const std::optional<RecordKey>& after, long limit,
                  const std::function<bool(sqlite3_stmt*)>& each, std::string& error) {
    // ?3 is bound even when the text has no LIMIT. A false from `each` stops the walk, leaving
    // SQLITE_ROW, which counts as success.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    bind_filter(st, filter);
    sqlite3_bind_int64(st, 3, limit);
    if (after) {
        sqlite3_bind_text(st, 4, after->serial.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 5, after->stamp);
        sqlite3_bind_int64(st, 6, after->difference);
        sqlite3_bind_text(st, 7, after->verdict.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 8, after->limit);
        sqlite3_bind_int64(st, 9, after->blackbody);
        sqlite3_bind_int64(st, 10, after->id);
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW && each(st)) {
    }
    sqlite3_finalize(st);
    // SQLITE_ROW here only means `each` ended the walk early.
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

} // namespace

// `after` is both in and out. It is set to the key of each row taken, so on return it marks where
// the next call starts, and an empty page leaves it as it was. `out` is appended to, not cleared.
bool history_records(sqlite3* db, const HistoryFilter& filter, std::optional<RecordKey>& after,
                     long limit, std::vector<KeptRecord>& out, std::string& error) {
    return step_records(
        db, records_sql(filter, true, after.has_value()), filter, after, limit,
        [&](sqlite3_stmt* st) {
            out.push_back(kept_record(st));
            after = record_key(st);
            return true;
        },
        error);
}

// One unpaged statement over every matching record, in ORDER. Returning false from `each` stops
// early and still returns true.
bool history_each_record(sqlite3* db, const HistoryFilter& filter,
                         const std::function<bool(KeptRecord&&)>& each, std::string& error) {
    return step_records(
        db, records_sql(filter, false, false), filter, std::nullopt, -1,
        [&](sqlite3_stmt* st) { return each(kept_record(st)); }, error);
}

// The statement texts built for an unfiltered filter and for one with a serial. The serial's value
// never enters the SQL; it only makes the serial term appear. No first-day, last-day or read terms
// beyond the always-present stamp term are included.
std::vector<std::string> history_statements() {
    std::vector<std::string> out;
    HistoryFilter one;
    one.serial = "0000000000001234";
    for (const HistoryFilter& f : {HistoryFilter{}, one}) {
        out.push_back(summary_sql(f));
        out.push_back(first_serial_sql(f));
        out.push_back(records_sql(f, false, false));
        out.push_back(records_sql(f, true, false));
        out.push_back(records_sql(f, true, true));
    }
    return out;
}

// Encodes the fields, then, where the meter's bytes were kept, copies them over the reply from
// REC_OFF_DATE on, so the reply carries the bytes as kept rather than as encoded from the fields.
ReplyFrame kept_reply(const KeptRecord& record) {
    ReplyFrame reply = encode_record_reply(record.fields);
    if (record.raw) {
        std::copy(record.raw->begin(), record.raw->end(), reply.begin() + REC_OFF_DATE);
    }
    return reply;
}

// The kept judgement, unless a what-if asks for it to be recomputed from the record's blackbody
// and difference.
Judgement judgement(const KeptRecord& record, const HistoryFilter& filter) {
    return filter.whatIf
               ? what_if(*filter.whatIf, record.fields.blackBodyTemp, record.fields.difference)
               : record.kept;
}

// The added headings must stay in the order history_cells() appends its seven cells.
std::vector<std::string> history_headings(bool fahrenheit, const HistoryFilter& filter) {
    std::vector<std::string> cells = record_headings(fahrenheit);
    for (const char* c :
         {"first_read", "difference_hundredths", "limit", "guard_band", "verdict", "decided"}) {
        cells.emplace_back(c);
    }
    // The rule of the kept verdict, or the one a "what if" judged by.
    cells.emplace_back(filter.whatIf ? "evaluated_with" : "rule");
    return cells;
}

std::vector<std::string> history_cells(const KeptRecord& record, bool fahrenheit,
                                       const HistoryFilter& filter) {
    // The same judgement is used for the limit, the guard band, the verdict and the decided cell.
    const Judgement j = judgement(record, filter);
    std::vector<std::string> cells = record_cells(record.index, kept_reply(record), fahrenheit);
    cells.reserve(cells.size() + 7);
    cells.push_back(record.firstRead);
    // Differences are kept in hundredths of a degree Celsius. In Fahrenheit they are scaled by 9/5
    // without offset: 35 gives "0.63".
    cells.push_back(hundredths_text(record.fields.difference, fahrenheit));
    cells.push_back(hundredths_text(j.limit, fahrenheit));
    cells.push_back(hundredths_text(j.guardBand, fahrenheit));
    cells.emplace_back(verdict_text(j.verdict));
    cells.push_back(decided_text(j, filter));
    // Under a what-if this is the what-if rule's text, not the kept one.
    cells.push_back(filter.whatIf ? rule_text(*filter.whatIf) : j.rule);
    return cells;
}

std::string history_csv_header(bool fahrenheit, const HistoryFilter& filter, LineEnd end) {
    return csv_row(history_headings(fahrenheit, filter), end);
}

std::string history_csv_line(const KeptRecord& record, bool fahrenheit, const HistoryFilter& filter,
                             LineEnd end) {
    return csv_row(history_cells(record, fahrenheit, filter), end);
}

std::string history_json_line(const KeptRecord& record, bool fahrenheit,
                              const HistoryFilter& filter) {
    const Judgement j = judgement(record, filter);
    std::string line = json_line(record.index, kept_reply(record), fahrenheit);
    // json_line() wrote the raw field from the re-encoded reply. The replace keeps its opening and
    // ends two characters before the text's end, so it assumes the raw field is last before the
    // closing brace and newline.
    if (!record.raw) {
        // No bytes of the meter were kept: none are made up from the fields.
        const std::size_t raw = line.rfind(",\"raw\":\"");
        line.replace(raw, line.size() - 2 - raw, ",\"raw\":null");
    }
    // The extra fields go in before the last two characters, inside the object. Unlike the CSV
    // cell, JSON gives the kept rule and, under a what-if, evaluated_with as well. origin is left
    // out when empty, and import_sha256, which may be '', is written only for imports.
    line.insert(
        line.size() - 2,
        ",\"first_read\":" + json_string(record.firstRead) +
            ",\"difference_hundredths\":" + hundredths_text(record.fields.difference, fahrenheit) +
            ",\"limit\":" + hundredths_text(j.limit, fahrenheit) +
            ",\"guard_band\":" + hundredths_text(j.guardBand, fahrenheit) +
            ",\"verdict\":" + json_string(verdict_text(j.verdict)) + ",\"decided\":" +
            json_string(decided_text(j, filter)) + ",\"rule\":" + json_string(j.rule) +
            (filter.whatIf ? ",\"evaluated_with\":" + json_string(rule_text(*filter.whatIf)) : "") +
            (record.origin.empty() ? std::string() : ",\"origin\":" + json_string(record.origin)) +
            (record.origin == "import" ? ",\"import_sha256\":" + json_string(record.importSha256)
                                       : std::string()));
    return line;
}

// Must match summary_cells() one for one: eleven cells, plus evaluated_with under a what-if.
std::vector<std::string> summary_headings(const HistoryFilter& filter) {
    std::vector<std::string> cells = {
        "serial",           "checks", "first",       "last",   "last_difference", "limit",
        "worst_difference", "passed", "conditional", "failed", "verdict"};
    if (filter.whatIf) {
        cells.emplace_back("evaluated_with");
    }
    return cells;
}

// "verdict" is the latest check's verdict, and limit is that check's limit, so both are judged
// again under a what-if.
std::vector<std::string> summary_cells(const ThermometerSummary& s, bool fahrenheit,
                                       const HistoryFilter& filter) {
    std::vector<std::string> cells = {s.serial,
                                      std::to_string(s.checks),
                                      check_time_text(s.first),
                                      check_time_text(s.last),
                                      hundredths_text(s.last.difference, fahrenheit),
                                      hundredths_text(s.lastLimit, fahrenheit),
                                      hundredths_text(s.worstDifference, fahrenheit),
                                      std::to_string(s.passed),
                                      std::to_string(s.conditional),
                                      std::to_string(s.failed),
                                      verdict_text(s.lastVerdict)};
    if (filter.whatIf) {
        cells.push_back(rule_text(*filter.whatIf));
    }
    return cells;
}

std::string summary_csv_header(const HistoryFilter& filter, LineEnd end) {
    return csv_row(summary_headings(filter), end);
}

std::string summary_csv_line(const ThermometerSummary& s, bool fahrenheit,
                             const HistoryFilter& filter, LineEnd end) {
    return csv_row(summary_cells(s, fahrenheit, filter), end);
}

// The same fields in the same order as summary_cells(), as one JSON object per line. The
// hundredths values are written unquoted, as hundredths_text() gives them.
std::string summary_json_line(const ThermometerSummary& s, bool fahrenheit,
                              const HistoryFilter& filter) {
    return "{\"serial\":" + json_string(s.serial) + ",\"checks\":" + std::to_string(s.checks) +
           ",\"first\":" + json_string(check_time_text(s.first)) +
           ",\"last\":" + json_string(check_time_text(s.last)) +
           ",\"last_difference\":" + hundredths_text(s.last.difference, fahrenheit) +
           ",\"limit\":" + hundredths_text(s.lastLimit, fahrenheit) +
           ",\"worst_difference\":" + hundredths_text(s.worstDifference, fahrenheit) +
           ",\"passed\":" + std::to_string(s.passed) +
           ",\"conditional\":" + std::to_string(s.conditional) +
           ",\"failed\":" + std::to_string(s.failed) +
           ",\"verdict\":" + json_string(verdict_text(s.lastVerdict)) +
           (filter.whatIf ? ",\"evaluated_with\":" + json_string(rule_text(*filter.whatIf)) : "") +
           "}\n";
}
