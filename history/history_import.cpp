#include "history/history_import.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <vector>

#include "files/file_time.h"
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
    if (!cells) {
        return std::nullopt;
    }
    const std::vector<std::string>& f = *cells;
    if (f.size() < 8 || f.size() > 16) {
        return std::nullopt;
    }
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
    for (bool f : {false, true}) {
        std::string expected = csv_header(f, LineEnd::Lf);
        expected.pop_back(); // its "\n": the file's LF or CRLF is off the header already
        // kx2740 history records adds first_read and what decided the verdict.
        if (header == expected || header.starts_with(expected + ",first_read")) {
            read.fahrenheit = f;
            known = true;
        }
    }
    if (!known) {
        error = shown_text(file) +
                " is not a read's CSV (its first line is not the header of kx2740 read)";
        result.badInput = true;
        return false;
    }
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
    const std::int64_t readId = db.find_or_add_read(read, error);
    if (readId < 0) {
        db.rollback();
        return false;
    }
    QueryIndexes indexes(db.handle());
    // Occurrences are counted afresh for this pass over the file.
    // Room for as many as the file can hold (its lines are at least as
    // long as a record's shortest), not grown record by record.
    db.new_pass(readId, static_cast<std::size_t>(std::min<std::uintmax_t>(
                            fileBytes / MIN_RECORD_LINE, MAX_RECORDS_RESERVED)));
    long number = 1;
    for (std::string line;;) {
        const Line got = next_line(in, line, true);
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
        const std::optional<CsvRecord> r = parse_csv_record(line, read.fahrenheit);
        if (!r) {
            result.skipped += 1;
            continue;
        }
        Kept kept = Kept::New;
        if (!db.add_record(readId, {r->index, r->fields, std::nullopt, read.fahrenheit}, error,
                           &kept)) {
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
    details.add("file", shown_text(real ? std::string(real.get()) : file))
        .add("sha256", sha256)
        .add("read", readId)
        .add("unit", read.fahrenheit ? "F" : "C")
        .add("new", static_cast<std::int64_t>(result.added))
        .add("already_kept", static_cast<std::int64_t>(result.already))
        .add("left_out", static_cast<std::int64_t>(result.skipped));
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
