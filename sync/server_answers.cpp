/*
 * Answers read queries against the shared PostgreSQL history: summaries per thermometer, each
 * station's copy of every record, the checks for a document, the due list, audit events and a
 * per-station verification of the hash chains. Large answers go through each_row(), which opens a
 * read-only transaction, declares a cursor and fetches it in pages of PAGE rows, handing each row
 * to a callback that can stop early. Most queries first read the stations table so that station
 * ids in rows can be resolved to hosts. Every serial is checked before it is used, and one
 * malformed serial discards the whole answer.
 */
#include "sync/server_answers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <map>

#include "protocol/shown_text.h"
#include "sync/server_connection.h"
#include "sync/server_pq.h"
#include "sync/server_sync.h"

namespace {

// Rows per FETCH; a page with fewer rows than this tells Cursor that no rows remain.
constexpr int PAGE = 20000;

// The content key that joins a station's copy of a record to the record.
constexpr const char* SAME_RECORD =
    " sr.date = r.date AND sr.hour = r.hour AND sr.minute = r.minute"
    " AND sr.irt_version = r.irt_version AND sr.serial = r.serial"
    " AND sr.target_tenths = r.target_tenths AND sr.blackbody_tenths = r.blackbody_tenths"
    " AND sr.difference_tenths = r.difference_tenths AND sr.occurrence = r.occurrence";

// A station's own content of a record where it sent it (older rows: the
// record's, as the first station sent it).
constexpr const char* OWN_CONTENT =
    " coalesce(sr.target, r.target), coalesce(sr.blackbody, r.blackbody),"
    " coalesce(sr.difference, r.difference),"
    " CASE WHEN sr.target IS NULL THEN r.raw ELSE sr.raw END";

// A cursor over a query's rows in one transaction, fetched a page at a time.
class Cursor {
  public:
    Cursor(PGconn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
    // The cursor is NO SCROLL and has no WITH HOLD, so it lives only inside the surrounding
    // transaction, and its name can be used again once that transaction ends.
    bool open(const std::string& sql, const std::vector<const char*>& params, std::string& error) {
        return run_params(conn_, "DECLARE " + name_ + " NO SCROLL CURSOR FOR " + sql, params,
                          error) != nullptr;
    }
    // The next row (`row` false at the end): the page and its row number.
    bool next(const PGresult*& page, int& at, bool& row, std::string& error) {
        // Rows are served from the current page while any remain; at_ is the row last handed out,
        // and -1 right after a fetch.
        if (page_ && at_ + 1 < PQntuples(page_.get())) {
            page = page_.get();
            at = ++at_;
            row = true;
            return true;
        }
        row = false;
        if (done_) {
            return true;
        }
        // Example with PAGE at 20000: 45000 rows come as 20000, 20000 and 5000, and the third page
        // sets done_. With exactly 40000 rows, a third fetch returns none, which ends the rows.
        page_.reset(PQexec(conn_, ("FETCH " + std::to_string(PAGE) + " FROM " + name_).c_str()));
        if (!pq_ok(page_.get())) {
            error = pq_error(conn_, page_.get());
            return false;
        }
        at_ = -1;
        done_ = PQntuples(page_.get()) < PAGE;
        if (PQntuples(page_.get()) == 0) {
            return true;
        }
        // Recursing once on a fresh page that is not empty hands out its row 0 through the first
        // branch.
        return next(page, at, row, error);
    }

  private:
    PGconn* conn_;
    std::string name_;
    PgResult page_{nullptr, PQclear};
    int at_ = -1;
    bool done_ = false;
};

// A read-only transaction that ends itself.
class ReadOnly {
  public:
    explicit ReadOnly(PGconn* conn) : conn_(conn) {}
    // Every row is wanted: the cursors are planned for all of them, not for
    // the first few (a sort, not a nested loop over the index).
    bool begin(std::string& error) {
        // open_ is set from BEGIN alone, so the destructor still ends the transaction when the SET
        // after it fails.
        open_ = run(conn_, "BEGIN READ ONLY", error);
        return open_ && run(conn_, "SET LOCAL cursor_tuple_fraction = 1.0", error);
    }
    // COMMIT is the only way this transaction ends, on success or on an early return, and its
    // outcome is ignored.
    ~ReadOnly() {
        if (open_) {
            std::string ignored;
            run(conn_, "COMMIT", ignored);
        }
    }

  private:
    PGconn* conn_;
    bool open_ = false;
};

// Every row of `sql`; `each` returns false to stop.
bool each_row(PGconn* conn, const std::string& sql, const std::vector<const char*>& params,
              const std::function<bool(const PGresult*, int)>& each, std::string& error) {
    // The transaction is declared before the cursor, so the COMMIT in ReadOnly's destructor runs
    // after the Cursor object is gone and closes the server-side cursor on every return path.
    ReadOnly transaction(conn);
    Cursor cursor(conn, "kx_rows");
    if (!transaction.begin(error) || !cursor.open(sql, params, error)) {
        return false;
    }
    for (;;) {
        const PGresult* page = nullptr;
        int at = 0;
        bool row = false;
        if (!cursor.next(page, at, row, error)) {
            return false;
        }
        // Returns true both at the end of the rows and when the callback stops them; only a failed
        // query or fetch gives false.
        if (!row || !each(page, at)) {
            return true;
        }
    }
}

// Rows are added to `out` without clearing it, keyed by station id; each value carries the id
// again and the host.
bool stations(PGconn* conn, std::map<std::string, Station>& out, std::string& error) {
    PgResult r(PQexec(conn, "SELECT station, host FROM stations"), PQclear);
    if (!pq_ok(r.get())) {
        error = pq_error(conn, r.get());
        return false;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        out[PQgetvalue(r.get(), i, 0)] = {PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)};
    }
    return true;
}

// The length comes from PQgetlength, so embedded zero bytes are kept and a NULL cell gives an
// empty string.
std::string text(const PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column),
                       static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// A base-10 parse with no error check: a NULL or non-numeric cell reads as 0.
std::int64_t number(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// A bytea cell's bytes.
std::string bytes(const PGresult* r, int row, int column) {
    std::size_t n = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column)), &n);
    // When unescaping fails, the cell reads as empty.
    std::string out(raw ? reinterpret_cast<const char*>(raw) : "", raw ? n : 0);
    PQfreemem(raw);
    return out;
}

// The filter's terms on the records `r` from $1 on; its parameters in `params`.
std::string filter_terms(const HistoryFilter& filter, std::vector<std::string>& params) {
    // $1 is always the lower stamp bound, 0 when no since is set, and each optional term takes the
    // next number. Example: with a serial and an until both set, params are {since, serial, until}
    // and the text ends "AND r.serial = $2 AND r.stamp <= $3".
    params = {std::to_string(filter.since.value_or(0))};
    std::string sql = " WHERE r.stamp >= $1";
    if (!filter.serial.empty()) {
        params.push_back(filter.serial);
        sql += " AND r.serial = $" + std::to_string(params.size());
    }
    if (filter.until) {
        params.push_back(std::to_string(*filter.until));
        sql += " AND r.stamp <= $" + std::to_string(params.size());
    }
    return sql;
}

// The pointers point into `texts`, which must outlive every use of the result.
std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> out;
    for (const std::string& t : texts) {
        out.push_back(t.c_str());
    }
    return out;
}

// A serial from the server is 16 hexadecimal digits; any other text (a row
// no station of ours could have sent) refuses the whole answer, named in
// `error`, rather than being shown as some other serial or printed raw.
bool serial_refused(const std::string& serial, const std::string& station, std::string& error) {
    // A serial passes only when normalized_serial leaves it unchanged.
    if (normalized_serial(serial) == serial) {
        return false;
    }
    error = "the server holds a serial that is not 16 hexadecimal digits ('" + shown_text(serial) +
            "', station " + shown_text(station) + "): its answer is not shown";
    return true;
}

// Each byte is read from two hex digits: "0A1B" gives bytes 0x0A and 0x1B and leaves the rest
// zero. An odd last digit and any digits past REC_SERIAL_LEN bytes are ignored, and a pair strtoul
// cannot read gives 0.
void serial_bytes(const std::string& text, std::array<std::uint8_t, REC_SERIAL_LEN>& out) {
    out.fill(0);
    for (std::size_t i = 0; i + 1 < text.size() && i / 2 < out.size(); i += 2) {
        out[i / 2] =
            static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    }
}

// A record's fields from eight columns in a row, from `first` on: date,
// hour, minute, IRT version, serial, target, blackbody and difference.
RecordFields record_fields(const PGresult* r, int row, int first) {
    // Each value is cast to its field's width, so a number out of range wraps instead of failing.
    RecordFields f;
    f.date = static_cast<std::uint16_t>(number(r, row, first));
    f.hour = static_cast<std::uint8_t>(number(r, row, first + 1));
    f.minute = static_cast<std::uint8_t>(number(r, row, first + 2));
    f.irtVersion = static_cast<std::uint16_t>(number(r, row, first + 3));
    serial_bytes(text(r, row, first + 4), f.serial);
    f.targetTemp = static_cast<std::uint16_t>(number(r, row, first + 5));
    f.blackBodyTemp = static_cast<std::uint16_t>(number(r, row, first + 6));
    f.difference = static_cast<std::int16_t>(number(r, row, first + 7));
    return f;
}

// The chain's columns as the server holds them: which are texts, which bytes.
ChainValue chain_value(const PGresult* r, int row, int column, const char* name) {
    // A NULL cell gives the default value, whatever the column.
    if (PQgetisnull(r, row, column)) {
        return {};
    }
    static const char* const TEXTS[] = {"serial",    "rule",    "verdict", "prev",
                                        "time_utc",  "account", "host",    "utc_offset",
                                        "full_name", "kind",    "details"};
    // The type is chosen by column name: raw is bytes, the names in TEXTS are texts, and every
    // other column is read as a whole number.
    if (std::strcmp(name, "raw") == 0) {
        return ChainValue::of_blob(bytes(r, row, column));
    }
    for (const char* t : TEXTS) {
        if (std::strcmp(name, t) == 0) {
            return ChainValue::of_text(text(r, row, column));
        }
    }
    return ChainValue::of(number(r, row, column));
}

// A station's chained table on the server, for verify_chain_rows().
struct ServerRows {
    Cursor cursor;
    const std::vector<const char*>* columns;
    bool next(std::vector<ChainValue>& values, std::string& hash, bool& row, std::string& error) {
        const PGresult* page = nullptr;
        int at = 0;
        if (!cursor.next(page, at, row, error)) {
            return false;
        }
        if (!row) {
            return true;
        }
        values.clear();
        // The query must select exactly the columns named in `columns`, in that order, and then
        // the hash, which is read at index n.
        const int n = static_cast<int>(columns->size());
        for (int i = 0; i < n; ++i) {
            values.push_back(chain_value(page, at, i, (*columns)[static_cast<std::size_t>(i)]));
        }
        hash = text(page, at, n);
        return true;
    }
};

} // namespace

PGconn* connect_for_answers(const std::string& setting, std::string& error) {
    // When the schema check fails, the connection is closed and null is returned, with
    // require_server_schema's message left in error.
    PGconn* conn = connect_station(setting, error);
    if (conn != nullptr && !require_server_schema(conn, error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

AnswerConnection::~AnswerConnection() {
    PQfinish(conn_);
}

void AnswerConnection::close() {
    // Setting conn_ to null keeps the destructor from finishing the same connection again.
    PQfinish(conn_);
    conn_ = nullptr;
}

bool AnswerConnection::open(const std::string& setting, std::string& error) {
    // Any earlier connection is finished first, so a failed open leaves the object with no
    // connection.
    PQfinish(conn_);
    conn_ = connect_for_answers(setting, error);
    return conn_ != nullptr;
}

namespace {

RecordFields fields_at(std::int64_t stamp, std::int64_t difference) {
    RecordFields f;
    // A stamp holds the date from bit 16 up, the hour in bits 8 to 15 and the minute in bits 0 to
    // 7: date 100, hour 9, minute 30 is 6555934, which unpacks back to those three.
    f.date = static_cast<std::uint16_t>(stamp >> 16);
    f.hour = static_cast<std::uint8_t>(stamp >> 8);
    f.minute = static_cast<std::uint8_t>(stamp);
    f.difference = static_cast<std::int16_t>(difference);
    return f;
}

// The summary's order within a serial as one number: the stamp, then the
// difference (a check's own first and last); with the |difference| first,
// largest first, the worst.
constexpr const char* ORDER_KEY = "(r.stamp * 65536 + r.difference + 32768)";
// ORDER_KEY shifts the difference by 32768 into 0..65535 below the stamp: stamp 5 with difference
// -3 gives 5*65536 + 32765 = 360445. WORST_KEY puts 32767 - |difference| above bit 48, so its
// minimum belongs to the largest |difference|, and ties go to the earliest stamp, then the lowest
// difference.
constexpr const char* WORST_KEY =
    "((32767 - abs(r.difference)) * 281474976710656 + r.stamp * 65536 + r.difference + 32768)";

std::int64_t key_stamp(std::int64_t key) {
    // Reverses ORDER_KEY: 360445 >> 16 is 5. The mask drops the WORST_KEY part above bit 48.
    return (key >> 16) & 0xFFFFFFFF;
}
std::int64_t key_difference(std::int64_t key) {
    // 360445 & 0xFFFF is 32765, and 32765 - 32768 gives -3.
    return (key & 0xFFFF) - 32768;
}

// A "what if" judges each check again: the rows in the summary's order,
// each added on this side by the history's own rule.
bool folded_summary(PGconn* conn, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                    std::vector<Station>& lastStation, std::string& error) {
    std::vector<std::string> params;
    const std::string sql =
        "SELECT r.serial, r.stamp, r.difference, r.verdict, r.limit_hundredths, r.blackbody,"
        " r.first_station FROM records r" +
        filter_terms(filter, params) +
        " ORDER BY r.serial, r.stamp, r.difference, r.verdict, r.limit_hundredths, r.blackbody,"
        " r.first_station";
    // Rows come grouped by serial and oldest first, with ties settled by the later columns, so
    // add_to_summary sees each serial's checks in the summary's order.
    return each_row(
        conn, sql, pointers(params),
        [&](const PGresult* r, int row) {
            add_to_summary(out, std::string_view(PQgetvalue(r, row, 0)),
                           static_cast<std::uint32_t>(number(r, row, 1)),
                           static_cast<std::int16_t>(number(r, row, 2)), PQgetvalue(r, row, 3),
                           static_cast<double>(number(r, row, 4)),
                           static_cast<std::uint32_t>(number(r, row, 5)), filter);
            // lastStation is resized to out's length after every row, and its last entry takes
            // this row's first station, so each later row overwrites it until out grows.
            lastStation.resize(out.size());
            lastStation.back().id = text(r, row, 6);
            return true;
        },
        error);
}

} // namespace

bool server_summary(PGconn* conn, const HistoryFilter& filter, std::vector<ThermometerSummary>& out,
                    std::vector<Station>& lastStation, std::string& error) {
    // Both vectors are emptied first, so an earlier answer never mixes into this one.
    out.clear();
    lastStation.clear();
    std::map<std::string, Station> known;
    if (!stations(conn, known, error)) {
        return false;
    }
    if (filter.whatIf) {
        if (!folded_summary(conn, filter, out, lastStation, error)) {
            return false;
        }
    } else {
        // The same lines as add_to_summary() makes, counted on the server: a
        // line a thermometer, its last check's verdict and limit from the
        // index (the last of the summary's order at its stamp and difference).
        std::vector<std::string> params;
        // The lateral join picks, among the serial's rows at g.last's stamp and difference, the
        // row that sorts first under DESC on verdict, limit, blackbody and station. That is the
        // row that comes last in folded_summary's ascending order, so both paths report the same
        // last verdict. COLLATE "C" orders serials bytewise.
        const std::string sql =
            std::string("SELECT g.serial, g.checks, g.passed, g.conditional, g.first, g.last,"
                        " g.worst, l.verdict, l.limit_hundredths, l.first_station FROM"
                        " (SELECT r.serial, count(*) AS checks,"
                        " count(*) FILTER (WHERE r.verdict = '") +
            verdict_text(Verdict::Pass) + "') AS passed, count(*) FILTER (WHERE r.verdict = '" +
            verdict_text(Verdict::Conditional) + "') AS conditional, min" + ORDER_KEY +
            " AS first, max" + ORDER_KEY + " AS last, min" + WORST_KEY +
            " AS worst FROM records r" + filter_terms(filter, params) +
            " GROUP BY r.serial) g"
            " CROSS JOIN LATERAL (SELECT r.verdict, r.limit_hundredths, r.first_station"
            "  FROM records r WHERE r.serial = g.serial AND r.stamp = (g.last >> 16)"
            "  AND r.difference = (g.last & 65535) - 32768"
            "  ORDER BY r.verdict DESC, r.limit_hundredths DESC, r.blackbody DESC,"
            "  r.first_station DESC LIMIT 1) l"
            " ORDER BY g.serial COLLATE \"C\"";
        PgResult r(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                pointers(params).data(), nullptr, nullptr, 0),
                   PQclear);
        if (!pq_ok(r.get())) {
            error = pq_error(conn, r.get());
            return false;
        }
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            ThermometerSummary s;
            s.serial = text(r.get(), row, 0);
            s.checks = static_cast<long>(number(r.get(), row, 1));
            s.passed = static_cast<long>(number(r.get(), row, 2));
            s.conditional = static_cast<long>(number(r.get(), row, 3));
            // What is neither passed nor conditional counts as failed: 10 checks with 6 passed and
            // 1 conditional give 3 failed.
            s.failed = s.checks - s.passed - s.conditional;
            const std::int64_t first = number(r.get(), row, 4);
            const std::int64_t last = number(r.get(), row, 5);
            const std::int64_t worst = number(r.get(), row, 6);
            s.first = fields_at(key_stamp(first), key_difference(first));
            s.last = fields_at(key_stamp(last), key_difference(last));
            s.worstDifference = static_cast<std::int16_t>(key_difference(worst));
            // A verdict text that verdict_named does not know is read as Fail.
            s.lastVerdict = verdict_named(text(r.get(), row, 7)).value_or(Verdict::Fail);
            s.lastLimit = static_cast<double>(number(r.get(), row, 8));
            out.push_back(std::move(s));
            // Only the station id is known here; the host is filled in below.
            lastStation.push_back({text(r.get(), row, 9), {}});
        }
    }
    // The station's id now, its host once all are in.
    for (std::size_t i = 0; i < lastStation.size(); ++i) {
        // operator[] gives a default Station for an id that is missing from the stations table,
        // rather than failing.
        lastStation[i] = known[lastStation[i].id];
        // One bad serial empties both vectors and fails the whole summary.
        if (serial_refused(out[i].serial, lastStation[i].host, error)) {
            out.clear();
            lastStation.clear();
            return false;
        }
    }
    return true;
}

bool server_each_record(PGconn* conn, const HistoryFilter& filter,
                        const std::function<bool(const Station&, KeptRecord&&)>& each,
                        std::string& error) {
    std::map<std::string, Station> known;
    if (!stations(conn, known, error)) {
        return false;
    }
    std::vector<std::string> params;
    // Columns by position: 0 station, 1 record, 2 first_index, 3 to 7 the fields up to serial, 8
    // to 11 the station's own target, blackbody, difference and raw, 12 read start, 13 to 17
    // limit, guard, verdict, fixed flag and rule, 18 first read, 19 meter serial, 20 host. In
    // ORDER BY, 11 and 10 are output positions counted from one: the station's own difference and
    // blackbody.
    const std::string sql =
        "SELECT sr.station, sr.record, sr.first_index, sr.date, sr.hour, sr.minute,"
        " sr.irt_version, sr.serial," +
        std::string(OWN_CONTENT) +
        ", rd.started, sr.limit_hundredths, sr.guard_hundredths, sr.verdict, sr.verdict_fixed,"
        " sr.rule, sr.first_read, rd.usb_serial, s.host"
        " FROM station_records sr JOIN records r ON" +
        SAME_RECORD +
        " JOIN stations s ON s.station = sr.station"
        " LEFT JOIN reads rd ON rd.station = sr.station AND rd.read = sr.first_read" +
        filter_terms(filter, params) +
        " ORDER BY r.serial, r.stamp, 11, sr.verdict, sr.limit_hundredths, 10, s.host, sr.station,"
        " sr.record";
    // Set when a serial stops the rows, because each_row reports a stop as success.
    bool refused = false;
    const bool read = each_row(
        conn, sql, pointers(params),
        [&](const PGresult* r, int row) {
            if (serial_refused(text(r, row, 7), text(r, row, 20), error)) {
                refused = true;
                return false;
            }
            KeptRecord k;
            k.id = number(r, row, 1);
            k.index = static_cast<std::uint32_t>(number(r, row, 2));
            k.fields = record_fields(r, row, 3);
            if (!PQgetisnull(r, row, 11)) {
                const std::string raw = bytes(r, row, 11);
                // Raw bytes of any other length leave k.raw unset.
                if (raw.size() == RawRecord().size()) {
                    RawRecord kept{};
                    std::memcpy(kept.data(), raw.data(), kept.size());
                    k.raw = kept;
                }
            }
            k.firstRead = text(r, row, 12);
            k.kept.limit = static_cast<double>(number(r, row, 13));
            k.kept.guardBand = static_cast<double>(number(r, row, 14));
            k.kept.verdict = verdict_named(text(r, row, 15)).value_or(Verdict::Fail);
            // The fixed flag is true only when the column reads as 1.
            k.kept.fixedAtCheck = number(r, row, 16) == 1;
            k.kept.rule = text(r, row, 17);
            k.firstReadId = number(r, row, 18);
            k.firstReadMeter = text(r, row, 19);
            const Station station{text(r, row, 0), text(r, row, 20)};
            return each(station, std::move(k));
        },
        error);
    return read && !refused;
}

bool server_document_checks(PGconn* conn, const HistoryFilter& filter,
                            std::vector<report::Check>& out, std::string& meterSerials,
                            std::string& error) {
    out.clear();
    meterSerials.clear();
    std::vector<std::string> params;
    // Each record is joined to the copy held by its first station. The lateral join takes that
    // station's earliest 'read' or 'import' event whose details JSON names the copy's first read,
    // which gives the account and full name, empty when no such event exists.
    const std::string sql =
        "SELECT r.date, r.hour, r.minute, r.irt_version, r.serial, r.target, r.blackbody,"
        " r.difference, sr.limit_hundredths, sr.guard_hundredths, sr.verdict, sr.rule,"
        " rd.usb_serial, k.account, k.full_name"
        " FROM records r JOIN station_records sr ON sr.station = r.first_station AND" +
        std::string(SAME_RECORD) +
        " LEFT JOIN reads rd ON rd.station = sr.station AND rd.read = sr.first_read"
        " LEFT JOIN LATERAL (SELECT account, full_name FROM events e"
        "  WHERE e.station = sr.station AND e.kind IN ('read', 'import')"
        "  AND e.details::jsonb ->> 'read' = sr.first_read::text ORDER BY e.event LIMIT 1) k"
        " ON true" +
        filter_terms(filter, params) +
        " ORDER BY r.serial, r.stamp, r.difference, sr.verdict, sr.limit_hundredths, r.blackbody,"
        " r.first_station";
    bool refused = false;
    const bool read = each_row(
        conn, sql, pointers(params),
        [&](const PGresult* r, int row) {
            // These rows carry no station host, so the refusal names the record's first copy
            // instead.
            if (serial_refused(text(r, row, 4), "of the record's first copy", error)) {
                refused = true;
                return false;
            }
            KeptRecord k;
            k.fields = record_fields(r, row, 0);
            k.kept.limit = static_cast<double>(number(r, row, 8));
            k.kept.guardBand = static_cast<double>(number(r, row, 9));
            k.kept.verdict = verdict_named(text(r, row, 10)).value_or(Verdict::Fail);
            k.kept.rule = text(r, row, 11);
            k.firstReadMeter = text(r, row, 12);
            // Columns 13 and 14 are the account and full name from the matching read event.
            add_document_check(k, text(r, row, 13), text(r, row, 14), out, meterSerials);
            return true;
        },
        error);
    return read && !refused;
}

bool server_due(PGconn* conn, std::chrono::sys_days today, long within,
                std::vector<ThermometerDue>& out, std::vector<Station>& entryStation,
                std::string& error) {
    out.clear();
    entryStation.clear();
    // Each station's current entry of a serial is its latest version; of
    // those, the one changed last stands for the serial.
    const std::string sql =
        "SELECT c.serial, c.model, c.location, c.owner, c.interval_days, c.status, c.note,"
        " c.station, s.host, l.date, l.hour, l.minute, l.verdict FROM"
        " (SELECT DISTINCT ON (t.serial) t.* FROM"
        "  (SELECT DISTINCT ON (station, serial) * FROM thermometers"
        "   ORDER BY station, serial, version DESC) t"
        "  JOIN events e ON e.station = t.station AND e.event = t.event"
        "  JOIN stations h ON h.station = t.station"
        "  ORDER BY t.serial, e.time_utc COLLATE \"C\" DESC, h.host DESC, t.station DESC) c"
        " JOIN stations s ON s.station = c.station"
        " LEFT JOIN LATERAL (SELECT r.date, r.hour, r.minute, r.verdict FROM records r"
        "  WHERE r.serial = c.serial ORDER BY r.stamp DESC, r.difference DESC, r.verdict DESC,"
        "  r.limit_hundredths DESC, r.blackbody DESC, r.first_station DESC LIMIT 1) l ON true"
        " ORDER BY c.serial COLLATE \"C\"";
    // The inner DISTINCT ON keeps each station's highest version of a serial. The outer one keeps,
    // for each serial, the entry whose event time_utc sorts last bytewise, with ties going to the
    // higher host and then the higher station id. The lateral join adds the serial's latest
    // record, ordered the same way as the summary's last check.
    bool refused = false;
    const bool read = each_row(
        conn, sql, {},
        [&](const PGresult* r, int row) {
            if (serial_refused(text(r, row, 0), text(r, row, 8), error)) {
                refused = true;
                return false;
            }
            ThermometerEntry e;
            e.serial = text(r, row, 0);
            e.model = text(r, row, 1);
            e.location = text(r, row, 2);
            e.owner = text(r, row, 3);
            e.intervalDays = static_cast<long>(number(r, row, 4));
            e.status = text(r, row, 5);
            e.note = text(r, row, 6);
            std::optional<LastCheck> last;
            // A serial with no records gets NULL date columns from the left join, and so no last
            // check.
            if (!PQgetisnull(r, row, 9)) {
                LastCheck c;
                c.fields.date = static_cast<std::uint16_t>(number(r, row, 9));
                c.fields.hour = static_cast<std::uint8_t>(number(r, row, 10));
                c.fields.minute = static_cast<std::uint8_t>(number(r, row, 11));
                c.verdict = text(r, row, 12);
                last = std::move(c);
            }
            out.push_back(thermometer_due(std::move(e), last, today, within));
            // entryStation stays aligned with out, one entry for each row.
            entryStation.push_back({text(r, row, 7), text(r, row, 8)});
            return true;
        },
        error);
    return read && !refused;
}

bool server_audit_events(PGconn* conn, const std::string& since,
                         std::vector<std::pair<Station, AuditEvent>>& out, std::string& error) {
    out.clear();
    // Rows come ordered by time_utc, then host, station and event id.
    return each_row(
        conn,
        "SELECT e.station, s.host, e.event, e.time_utc, e.utc_offset, e.account, e.full_name,"
        " e.host, e.program_version, e.kind, e.details FROM events e"
        " JOIN stations s ON s.station = e.station WHERE e.time_utc >= $1"
        " ORDER BY e.time_utc, s.host, e.station, e.event",
        {since.c_str()},
        [&](const PGresult* r, int row) {
            AuditEvent e;
            e.id = number(r, row, 2);
            e.timeUtc = text(r, row, 3);
            e.utcOffset = text(r, row, 4);
            e.account = text(r, row, 5);
            e.fullName = text(r, row, 6);
            e.host = text(r, row, 7);
            e.programVersion = number(r, row, 8);
            e.kind = text(r, row, 9);
            e.details = text(r, row, 10);
            out.emplace_back(Station{text(r, row, 0), text(r, row, 1)}, std::move(e));
            return true;
        },
        error);
}

bool server_verify(PGconn* conn, std::vector<std::pair<Station, ChainCheck>>& out,
                   std::string& error, std::vector<ChainHead>* heads) {
    // heads is optional; when it is given, it gets one entry for each station, in the same order
    // as out.
    out.clear();
    if (heads != nullptr) {
        heads->clear();
    }
    std::map<std::string, Station> known;
    if (!stations(conn, known, error)) {
        return false;
    }
    std::vector<Station> order;
    for (const auto& [id, s] : known) {
        order.push_back(s);
    }
    // Stations are verified by host, then id, so the order of the answer does not follow the map's
    // id order.
    std::sort(order.begin(), order.end(), [](const Station& a, const Station& b) {
        return a.host != b.host ? a.host < b.host : a.id < b.id;
    });
    // The station's rows in the columns of the history's chain.
    const std::string records =
        "SELECT sr.record, sr.seq, sr.date, sr.hour, sr.minute, sr.irt_version, sr.serial,"
        " sr.target_tenths, sr.blackbody_tenths, sr.difference_tenths, sr.occurrence," +
        std::string(OWN_CONTENT).substr(0, std::string(OWN_CONTENT).rfind(',')) +
        ", sr.first_read, sr.first_index, CASE WHEN sr.target IS NULL THEN r.raw ELSE sr.raw END,"
        " r.stamp, sr.limit_hundredths, sr.guard_hundredths, sr.rule, sr.verdict,"
        " sr.verdict_program, sr.verdict_fixed, sr.prev, sr.hash"
        " FROM station_records sr JOIN records r ON" +
        SAME_RECORD + " WHERE sr.station = $1::uuid ORDER BY sr.seq, sr.record";
    // The records query keeps OWN_CONTENT only up to its last comma, which leaves the three
    // coalesced values, and selects the raw case later, after first_read and first_index, to
    // follow the chain's column order. Each query must select its chain's columns in order and end
    // with the hash, which ServerRows reads after them.
    const std::string events =
        "SELECT event, seq, time_utc, utc_offset, account, full_name, host, program_version,"
        " kind, details, prev, hash FROM events WHERE station = $1::uuid ORDER BY seq, event";
    for (const Station& s : order) {
        // Each station is read in its own read-only transaction, committed when the loop moves on
        // or the function returns; the two cursors need different names because both are open at
        // once.
        ReadOnly transaction(conn);
        ServerRows tables[2] = {{Cursor(conn, "kx_records"), &RECORD_CHAIN_COLUMNS},
                                {Cursor(conn, "kx_events"), &EVENT_CHAIN_COLUMNS}};
        if (!transaction.begin(error) || !tables[0].cursor.open(records, {s.id.c_str()}, error) ||
            !tables[1].cursor.open(events, {s.id.c_str()}, error)) {
            return false;
        }
        // The ChainRows callbacks hold a reference into tables, so they are used only within this
        // iteration.
        auto rows_of = [](ServerRows& t, const char* name) {
            return ChainRows{name,
                             [&t](std::vector<ChainValue>& values, std::string& hash, bool& row,
                                  std::string& error) { return t.next(values, hash, row, error); }};
        };
        ChainRows recordRows = rows_of(tables[0], "record");
        ChainRows eventRows = rows_of(tables[1], "event");
        ChainCheck check;
        // A false return stops the whole verification; stations already checked stay in out.
        if (!verify_chain_rows(recordRows, eventRows, check, error)) {
            return false;
        }
        if (heads != nullptr) {
            // The head is the highest seq across the station's records and events together.
            PgResult last = run_params(conn,
                                       "SELECT seq, hash FROM (SELECT seq, hash FROM"
                                       " station_records WHERE station = $1::uuid UNION ALL"
                                       " SELECT seq, hash FROM events WHERE station = $1::uuid) c"
                                       " ORDER BY seq DESC LIMIT 1",
                                       {s.id.c_str()}, error);
            if (!last) {
                return false;
            }
            ChainHead head;
            // A station with no rows still gets a default head, so heads keeps one entry for each
            // station.
            if (PQntuples(last.get()) == 1) {
                head.seq = std::strtoll(PQgetvalue(last.get(), 0, 0), nullptr, 10);
                head.hash = PQgetvalue(last.get(), 0, 1);
            }
            heads->push_back(head);
        }
        out.emplace_back(s, check);
    }
    return true;
}
