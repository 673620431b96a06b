#include "history/history_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "files/file_time.h"
#include "history/history_verify.h"
#include "protocol/record_rows.h"
#include "protocol/shown_text.h"

namespace {

template <typename T> bool number(const std::string& text, T& value, int base = 10) {
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// "2020-04-07" or the record's own "2020/13/5".
bool parse_date(const std::string& text, std::uint16_t& packed) {
    const char sep = text.find('/') != std::string::npos ? '/' : '-';
    const std::size_t a = text.find(sep);
    const std::size_t b = text.find(sep, a + 1);
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (a == std::string::npos || b == std::string::npos || !number(text.substr(0, a), year) ||
        !number(text.substr(a + 1, b - a - 1), month) || !number(text.substr(b + 1), day) ||
        year < 2000 || year > 2127 || month > 15 || day > 31) {
        return false;
    }
    packed = pack_date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
    return true;
}

// "13:07", or the record's own 12-hour text for an hour or minute out of
// range ("13:00PM" is hour 25).
bool parse_time(const std::string& text, std::uint8_t& hour, std::uint8_t& minute) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string rest = text.substr(colon + 1);
    int half = -1; // 0 AM, 1 PM
    if (rest.ends_with("AM") || rest.ends_with("PM")) {
        half = rest.ends_with("PM") ? 1 : 0;
        rest.resize(rest.size() - 2);
    }
    unsigned h = 0;
    unsigned m = 0;
    if (!number(text.substr(0, colon), h) || !number(rest, m) || m > 255) {
        return false;
    }
    if (half == 0) {
        h = h == 12 ? 0 : h;
    } else if (half == 1) {
        h = h == 12 ? 12 : h + 12;
    }
    if (h > 255) {
        return false;
    }
    hour = static_cast<std::uint8_t>(h);
    minute = static_cast<std::uint8_t>(m);
    return true;
}

// A decimal with one digit after the point, as tenths.
bool parse_tenths(const std::string& text, long& tenths) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot + 2 != text.size()) {
        return false;
    }
    const bool negative = text.starts_with('-');
    long whole = 0;
    unsigned digit = 0;
    if (!number(text.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)), whole) ||
        !number(text.substr(dot + 1), digit)) {
        return false;
    }
    tenths = (whole * 10 + digit) * (negative ? -1 : 1);
    return true;
}

// The hundredths nearest to `estimate` whose text is `text`.
template <typename Text>
std::optional<long> hundredths_for(const std::string& text, double estimate, long low, long high,
                                   Text textOf) {
    const long centre = static_cast<long>(estimate);
    for (long step = 0; step <= 20; ++step) {
        for (long h : {centre + step, centre - step}) {
            if (h >= low && h <= high && textOf(h) == text) {
                return h;
            }
        }
    }
    return std::nullopt;
}

std::optional<long> temperature(const std::string& text, bool fahrenheit) {
    long t = 0;
    if (!parse_tenths(text, t)) {
        return std::nullopt;
    }
    const double estimate = temperature_from_unit(t * 10.0, fahrenheit);
    return hundredths_for(text, estimate, 0, 65535, [fahrenheit](long h) {
        return plain_temperature(static_cast<std::uint32_t>(h), fahrenheit);
    });
}

std::optional<long> difference(const std::string& text, bool fahrenheit) {
    long t = 0;
    if (!parse_tenths(text, t)) {
        return std::nullopt;
    }
    const double estimate = difference_from_unit(t * 10.0, fahrenheit);
    return hundredths_for(text, estimate, -32768, 32767, [fahrenheit](long h) {
        return plain_difference(static_cast<std::int16_t>(h), fahrenheit);
    });
}

// The hundredths around `found` that give the same text: the interval a
// text cut off to the tenth stands for (at most ten hundredths wide).
template <typename Text>
std::pair<long, long> same_text(long found, long low, long high, Text textOf) {
    const std::string text = textOf(found);
    long first = found;
    long last = found;
    while (first > low && textOf(first - 1) == text) {
        first -= 1;
    }
    while (last < high && textOf(last + 1) == text) {
        last += 1;
    }
    return {first, last};
}

// A decimal with two digits after the point, as hundredths ("-0.31").
bool parse_hundredths(const std::string& text, long& hundredths) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot + 3 != text.size()) {
        return false;
    }
    const bool negative = text.starts_with('-');
    long whole = 0;
    unsigned digits = 0;
    if (!number(text.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)), whole) ||
        !number(text.substr(dot + 1), digits)) {
        return false;
    }
    hundredths = (whole * 100 + digits) * (negative ? -1 : 1);
    return true;
}

// The hundredths of a degree C whose text to the hundredth in the unit is
// `text` (a limit, a guard band, a difference), nearest to what it says.
std::optional<long> hundredths_of(const std::string& text, bool fahrenheit) {
    long shown = 0;
    if (!parse_hundredths(text, shown)) {
        return std::nullopt;
    }
    const double estimate = fahrenheit ? shown * 5.0 / 9.0 : static_cast<double>(shown);
    const long centre = std::lround(estimate);
    for (long step = 0; step <= 3; ++step) {
        for (long h : {centre + step, centre - step}) {
            if (hundredths_text(static_cast<double>(h), fahrenheit) == text) {
                return h;
            }
        }
    }
    return std::nullopt;
}

// "2026-12-16T14:03:22", as a read's start is kept.
bool history_time_text(const std::string& text) {
    if (text.size() != 19) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : 0;
        if (expected != 0 ? text[i] != expected : text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The record of a read's cells (the first eight of `f`).
std::optional<CsvRecord> record_of_cells(const std::vector<std::string>& f, bool fahrenheit) {
    CsvRecord r;
    unsigned index = 0;
    unsigned version = 0;
    if (!number(f[0], index) || index < 1 || index > 65536 || !parse_date(f[1], r.fields.date) ||
        !parse_time(f[2], r.fields.hour, r.fields.minute) || f[3].size() != 6 ||
        !f[3].starts_with("0x") || !number(f[3].substr(2), version, 16) || f[7].size() != 16) {
        return std::nullopt;
    }
    const std::optional<long> target = temperature(f[4], fahrenheit);
    const std::optional<long> blackbody = temperature(f[5], fahrenheit);
    const std::optional<long> diff = difference(f[6], fahrenheit);
    if (!target || !blackbody || !diff) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < REC_SERIAL_LEN; ++i) {
        unsigned byte = 0;
        if (!number(f[7].substr(i * 2, 2), byte, 16)) {
            return std::nullopt;
        }
        r.fields.serial[i] = static_cast<std::uint8_t>(byte);
    }
    r.index = index - 1;
    r.fields.irtVersion = static_cast<std::uint16_t>(version);
    r.fields.targetTemp = static_cast<std::uint16_t>(*target);
    r.fields.blackBodyTemp = static_cast<std::uint16_t>(*blackbody);
    r.fields.difference = static_cast<std::int16_t>(*diff);
    // What the texts allow: the difference of largest magnitude, and every
    // blackbody temperature the limit may depend on.
    const auto [low, high] = same_text(*diff, -32768, 32767, [fahrenheit](long h) {
        return plain_difference(static_cast<std::int16_t>(h), fahrenheit);
    });
    r.precision.worstDifference =
        static_cast<std::int32_t>(std::abs(low) > std::abs(high) ? low : high);
    const auto [coolest, warmest] = same_text(*blackbody, 0, 65535, [fahrenheit](long h) {
        return plain_temperature(static_cast<std::uint32_t>(h), fahrenheit);
    });
    r.precision.blackbodyLow = static_cast<std::uint32_t>(coolest);
    r.precision.blackbodyHigh = static_cast<std::uint32_t>(warmest);
    return r;
}

// What a file holds: a read's CSV, or an export of a history's records.
enum class FileKind { Read, ExportCsv, ExportJson };

// The cells of an export's JSON line in the columns of its CSV, and its
// unit; nullopt for a line that is not one (a "what if" neither).
struct JsonCells {
    std::vector<std::string> cells;
    bool fahrenheit = false;
};
class JsonRecords {
  public:
    explicit JsonRecords(sqlite3* db) {
        // SQLite's own JSON reader; `->` keeps a number's text as written.
        sqlite3_prepare_v2(
            db,
            "WITH j(v) AS (SELECT CASE WHEN json_valid(?1) AND json_type(?1) = 'object'"
            " THEN ?1 ELSE '{}' END)"
            " SELECT v ->> '$.index', v ->> '$.date', v ->> '$.time', v ->> '$.irt_version',"
            " v -> '$.target', v -> '$.blackbody', v -> '$.difference', v ->> '$.serial',"
            " v ->> '$.first_read', v -> '$.difference_hundredths', v -> '$.limit',"
            " v -> '$.guard_band', v ->> '$.verdict', v ->> '$.decided', v ->> '$.rule',"
            " v ->> '$.unit', json_type(v, '$.evaluated_with') FROM j",
            -1, &st, nullptr);
    }
    ~JsonRecords() { sqlite3_finalize(st); }
    JsonRecords(const JsonRecords&) = delete;
    JsonRecords& operator=(const JsonRecords&) = delete;

    std::optional<JsonCells> cells(const std::string& line) {
        if (st == nullptr) {
            return std::nullopt;
        }
        sqlite3_bind_text(st, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
        std::optional<JsonCells> out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 16) == SQLITE_NULL) {
            JsonCells c;
            for (int i = 0; i < 15; ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    c.cells.clear();
                    break;
                }
                c.cells.push_back(column_text(st, i));
            }
            const std::string unit = column_text(st, 15);
            c.fahrenheit = unit == "F";
            if (c.cells.size() == 15 && (unit == "C" || unit == "F")) {
                out = std::move(c);
            }
        }
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return out;
    }

  private:
    sqlite3_stmt* st = nullptr;
};

// The columns an export adds to a read's, in its CSV header.
constexpr const char* EXPORT_COLUMNS =
    ",first_read,difference_hundredths,limit,guard_band,verdict,decided,rule";

// The pass an export's records are counted in: across the file, whatever
// their reads (no read's id).
constexpr std::int64_t ACROSS_THE_FILE = -2;

enum class Line { End, Whole, TooLong };

// The next line, without its line end. Of a line longer than MAX_CSV_LINE
// only the start is read (TooLong); with `skipRest` its rest is passed over.
Line next_line(std::istream& in, std::string& line, bool skipRest) {
    line.clear();
    std::streambuf& buf = *in.rdbuf();
    for (bool any = false;; any = true) {
        int c = std::char_traits<char>::eof();
        try {
            c = buf.sbumpc();
        } catch (const std::ios_base::failure&) {
            // A read that fails (a folder): the stream says so, as getline would.
            in.setstate(std::ios::badbit);
            return Line::End;
        }
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) {
                return Line::End;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        if (line.size() == MAX_CSV_LINE) {
            if (skipRest) {
                in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            }
            return Line::TooLong;
        }
        line.push_back(static_cast<char>(c));
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return Line::Whole;
}

// "2026-12-16 14-03-22" at the start of an archive file's name.
std::string started_from_name(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string name = file.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() < 19) {
        return {};
    }
    std::string started = name.substr(0, 19);
    for (std::size_t i : {4u, 7u, 13u, 16u}) {
        if (started[i] != '-') {
            return {};
        }
    }
    if (started[10] != ' ') {
        return {};
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 &&
            (started[i] < '0' || started[i] > '9')) {
            return {};
        }
    }
    started[10] = 'T';
    started[13] = ':';
    started[16] = ':';
    return started;
}

// The shortest line of a record, "1,2020/1/1,0:00,0x0102,0.0,0.0,0.0,
// 0123456789ABCDEF" and its line end; room for at most so many records.
constexpr std::uintmax_t MIN_RECORD_LINE = 51;
constexpr std::uintmax_t MAX_RECORDS_RESERVED = 4000000;

// A file of many records touches the pages of the history's key index all
// over; with the pages of a large file in the cache none is written out
// before the commit, and then once. The cache is a bound: pages are taken
// as they are needed. Each record's statement keeps what it would undo in
// memory too, not in a temporary file written for every record. An index
// made again at the end (QueryIndexes) is sorted on two threads. The
// connection's own settings come back after the file.
class ImportCache {
  public:
    explicit ImportCache(sqlite3* db) : db(db) {
        sqlite3_exec(db, "PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY; PRAGMA threads=2",
                     nullptr, nullptr, nullptr);
    }
    ~ImportCache() {
        sqlite3_exec(db, "PRAGMA cache_size=-16384; PRAGMA temp_store=DEFAULT; PRAGMA threads=0",
                     nullptr, nullptr, nullptr);
    }
    ImportCache(const ImportCache&) = delete;
    ImportCache& operator=(const ImportCache&) = delete;

  private:
    sqlite3* db;
};

// The indexes that only serve queries (made by CREATE INDEX, not unique)
// are given up while a file adds more records than the history held, and
// made again from the schema's own statements before the commit: one sort
// in place of a page split for every few records. The unique ones stay:
// they tell a record kept already. Within the import's transaction, a
// failed import leaves them as they were.
class QueryIndexes {
  public:
    explicit QueryIndexes(sqlite3* db) : db(db) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT coalesce(max(id), 0) FROM records", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            keptBefore = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    QueryIndexes(const QueryIndexes&) = delete;
    QueryIndexes& operator=(const QueryIndexes&) = delete;

    // After each record: gives the indexes up once `added` outgrows what
    // was kept before (and is more than a small file's worth).
    bool after(long added, std::string& error) {
        if (givenUp || added <= std::max<std::int64_t>(keptBefore, MIN_RECORDS)) {
            return true;
        }
        givenUp = true;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND"
                               " tbl_name IN ('records', 'record_reads') AND sql IS NOT NULL AND"
                               " name IN (SELECT name FROM pragma_index_list(tbl_name)"
                               " WHERE origin = 'c' AND \"unique\" = 0) ORDER BY name",
                               -1, &st, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        }
        sqlite3_finalize(st);
        for (const std::string& name : names) {
            if (!exec(("DROP INDEX \"" + name + "\"").c_str(), error)) {
                return false;
            }
        }
        return true;
    }
    // Before the commit: the indexes given up made again.
    bool restore(std::string& error) {
        for (const std::string& sql : statements) {
            if (!exec(sql.c_str(), error)) {
                return false;
            }
        }
        statements.clear();
        return true;
    }

  private:
    static constexpr std::int64_t MIN_RECORDS = 10000;
    bool exec(const char* sql, std::string& error) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        return true;
    }
    sqlite3* db;
    std::int64_t keptBefore = 0;
    bool givenUp = false;
    std::vector<std::string> names;
    std::vector<std::string> statements;
};

} // namespace

std::optional<CsvRecord> parse_csv_record(const std::string& line, bool fahrenheit) {
    const std::optional<std::vector<std::string>> cells = csv_cells(line);
    if (!cells || cells->size() < 8 || cells->size() > 16) {
        return std::nullopt;
    }
    return record_of_cells(*cells, fahrenheit);
}

std::optional<ExportedRecord> parse_exported_record(const std::vector<std::string>& f,
                                                    bool fahrenheit) {
    if (f.size() != 15) {
        return std::nullopt;
    }
    std::optional<CsvRecord> record = record_of_cells(f, fahrenheit);
    if (!record || !history_time_text(f[8])) {
        return std::nullopt;
    }
    ExportedRecord r;
    r.record = *record;
    r.firstRead = f[8];
    // The difference to the hundredth, which must be the one the tenth shows.
    const std::optional<long> difference = hundredths_of(f[9], fahrenheit);
    const std::optional<long> limit = hundredths_of(f[10], fahrenheit);
    const std::optional<long> guard = hundredths_of(f[11], fahrenheit);
    if (!difference || *difference < -32768 || *difference > 32767 ||
        plain_difference(static_cast<std::int16_t>(*difference), fahrenheit) != f[6] || !limit ||
        *limit < 0 || !guard || *guard < 0 || !verdict_named(f[12]) || f[14].empty()) {
        return std::nullopt;
    }
    r.record.fields.difference = static_cast<std::int16_t>(*difference);
    r.kept.limit = *limit;
    r.kept.guard = *guard;
    r.kept.verdict = f[12];
    r.kept.rule = f[14];
    if (f[13] == "migration") {
        r.kept.fixedAtCheck = false;
    } else if (f[13] != (decided_on_import_precision(f[14]) ? "import precision" : "check")) {
        return std::nullopt; // a "what if", or a rule that is not what decided it
    }
    return r;
}

bool import_csv_file(HistoryDb& db, const std::string& file, ImportResult& result,
                     std::string& error) {
    result = {};
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + shown_text(file) + " (" + std::strerror(errno) + ")";
        result.badInput = true;
        return false;
    }
    std::string header;
    if (next_line(in, header, false) == Line::TooLong) {
        error = shown_text(file) + " is not a read's CSV (its first line is longer than " +
                std::to_string(MAX_CSV_LINE / 1024) + " KiB)";
        result.badInput = true;
        return false;
    }
    HistoryRead read;
    bool known = false;
    FileKind kind = FileKind::Read;
    JsonRecords json(db.handle());
    std::optional<std::string> pending; // a JSON file's first line is a record
    if (header.starts_with('{')) {
        if (const std::optional<JsonCells> first = json.cells(header)) {
            kind = FileKind::ExportJson;
            read.fahrenheit = first->fahrenheit;
            known = true;
            pending = header;
        }
    }
    for (bool f : {false, true}) {
        std::string expected = csv_header(f, LineEnd::Lf);
        expected.pop_back(); // its "\n": the file's LF or CRLF is off the header already
        if (header == expected + EXPORT_COLUMNS) {
            kind = FileKind::ExportCsv;
            read.fahrenheit = f;
            known = true;
        } else if (header == expected || header.starts_with(expected + ",first_read")) {
            // An older export (no rule) or a "what if": judged as a read's CSV.
            read.fahrenheit = f;
            known = true;
        }
    }
    if (!known) {
        error = shown_text(file) +
                " is not a read's CSV (its first line is not the header of kx2740 read)"
                " nor an export of kx2740 history records";
        result.badInput = true;
        return false;
    }
    const bool exported = kind != FileKind::Read;
    read.started = started_from_name(file);
    if (read.started.empty()) {
        struct stat st {};
        read.started = ::stat(file.c_str(), &st) == 0
                           ? local_time_text(st.st_mtime, HISTORY_TIME_FORMAT)
                           : history_time_now();
    }
    const std::size_t slash = file.rfind('/');
    // A name is kept as shown_text() gives it: a byte that is not UTF-8 or
    // a control character in it is written out (\xff), not kept raw.
    read.source = "import " + shown_text(file.substr(slash == std::string::npos ? 0 : slash + 1));
    std::string sha256;
    if (!file_sha256(file, sha256, error)) {
        result.badInput = true;
        return false;
    }
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(file, sizeError);
    const std::uintmax_t fileBytes = sizeError ? 0 : size;
    const ImportCache cache(db.handle());
    if (!db.begin_batch(error)) {
        return false;
    }
    // An export's records keep the reads they first came in (by their
    // start); a read's CSV is one read.
    const std::int64_t readId = exported ? ACROSS_THE_FILE : db.find_or_add_read(read, error);
    if (readId == -1) {
        db.rollback();
        return false;
    }
    std::map<std::string, std::int64_t> exportReads;
    QueryIndexes indexes(db.handle());
    // Occurrences are counted afresh for this pass over the file.
    // Room for as many as the file can hold (its lines are at least as
    // long as a record's shortest), not grown record by record.
    db.new_pass(readId, static_cast<std::size_t>(std::min<std::uintmax_t>(
                            fileBytes / MIN_RECORD_LINE, MAX_RECORDS_RESERVED)));
    long number = pending ? 0 : 1;
    for (std::string line;;) {
        const Line got = pending ? Line::Whole : next_line(in, line, true);
        if (pending) {
            line = *std::exchange(pending, std::nullopt);
        }
        number += 1;
        if (got == Line::End) {
            break;
        }
        if (got == Line::TooLong) {
            result.skipped += 1;
            result.longLines += 1;
            result.firstLongLine = result.firstLongLine == 0 ? number : result.firstLongLine;
            continue;
        }
        if (line.empty()) {
            continue;
        }
        NewRecord record;
        std::int64_t recordRead = readId;
        if (!exported) {
            const std::optional<CsvRecord> r = parse_csv_record(line, read.fahrenheit);
            if (!r) {
                result.skipped += 1;
                continue;
            }
            record = {r->index, r->fields, std::nullopt, read.fahrenheit};
            record.precision = r->precision;
        } else {
            std::optional<ExportedRecord> e;
            if (kind == FileKind::ExportJson) {
                const std::optional<JsonCells> c = json.cells(line);
                if (c && c->fahrenheit == read.fahrenheit) {
                    e = parse_exported_record(c->cells, read.fahrenheit);
                }
            } else if (const std::optional<std::vector<std::string>> cells = csv_cells(line)) {
                e = parse_exported_record(*cells, read.fahrenheit);
            }
            if (!e) {
                result.skipped += 1;
                continue;
            }
            auto [at, added] = exportReads.try_emplace(e->firstRead, -1);
            if (added) {
                HistoryRead first = read;
                first.started = e->firstRead;
                at->second = db.find_or_add_read(first, error);
                if (at->second < 0) {
                    db.rollback();
                    return false;
                }
            }
            recordRead = at->second;
            record = {e->record.index, e->record.fields, std::nullopt, read.fahrenheit};
            record.keptVerdict = e->kept;
            record.countedIn = ACROSS_THE_FILE;
        }
        Kept kept = Kept::New;
        if (!db.add_record(recordRead, record, error, &kept)) {
            db.rollback();
            return false;
        }
        (kept == Kept::New ? result.added : result.already) += 1;
        if (!indexes.after(result.added, error)) {
            error = db.file() + ": " + error;
            db.note_failure();
            db.rollback();
            return false;
        }
    }
    if (in.bad()) {
        db.rollback();
        error = "cannot read " + shown_text(file);
        result.badInput = true;
        return false;
    }
    // The file as an auditor finds it again: its whole path.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(file.c_str(), nullptr), std::free);
    EventDetails details;
    details.add("file", shown_text(real ? std::string(real.get()) : file)).add("sha256", sha256);
    if (exported) {
        // Where the records come from: another history's records, each
        // with the verdict it kept, in the reads they first came in.
        details
            .add("export", kind == FileKind::ExportJson ? "kx2740 history records -f json"
                                                        : "kx2740 history records -f csv")
            .add("read", exportReads.empty() ? std::int64_t{0} : exportReads.begin()->second)
            .add("reads", static_cast<std::int64_t>(exportReads.size()));
    } else {
        details.add("read", readId);
    }
    details.add("unit", read.fahrenheit ? "F" : "C")
        .add("new", static_cast<std::int64_t>(result.added))
        .add("already_kept", static_cast<std::int64_t>(result.already))
        .add("left_out", static_cast<std::int64_t>(result.skipped));
    // What verify rebuilds the read's row and links from.
    std::string links;
    long linked = 0;
    if (!read_links_digest(db.handle(), readId, links, linked, error)) {
        error = db.file() + ": " + error;
        db.note_failure();
        db.rollback();
        return false;
    }
    details.add("started", read.started).add("source", read.source).add("links_sha256", links);
    if (!indexes.restore(error)) {
        error = db.file() + ": " + error;
        db.note_failure();
        db.rollback();
        return false;
    }
    if (!db.add_event("import", details, error)) {
        db.rollback();
        return false;
    }
    return db.commit(error);
}
