#include "sync/server_sync.h"

#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>
#include <vector>

#include "history/history_audit.h"
#include "history/history_recorder.h"
#include "history/history_settings.h"
#include "sync/server_connection.h"
#include "sync/server_pq.h"

namespace {

// The server's schema, a step a version as the local file's.
const char* const SERVER_STEPS[] = {
    // 1: stations; each record once by its content key; each station's
    // verdict and link for it; reads, their records, events, refinements
    // by (station, the station's own number); nothing sent ever changes.
    "CREATE TABLE stations("
    " station uuid PRIMARY KEY, host text NOT NULL,"
    " first_sync timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE records("
    " date integer NOT NULL, hour integer NOT NULL, minute integer NOT NULL,"
    " irt_version integer NOT NULL, serial text NOT NULL,"
    " target_tenths integer NOT NULL, blackbody_tenths integer NOT NULL,"
    " difference_tenths integer NOT NULL, occurrence integer NOT NULL,"
    " target integer NOT NULL, blackbody integer NOT NULL, difference integer NOT NULL,"
    " raw bytea, stamp bigint NOT NULL,"
    " first_station uuid NOT NULL REFERENCES stations,"
    " PRIMARY KEY(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    "             difference_tenths, occurrence));"
    "CREATE INDEX records_by_serial ON records(serial, stamp);"
    "CREATE TABLE station_records("
    " station uuid NOT NULL REFERENCES stations, record bigint NOT NULL, seq bigint NOT NULL,"
    " date integer NOT NULL, hour integer NOT NULL, minute integer NOT NULL,"
    " irt_version integer NOT NULL, serial text NOT NULL,"
    " target_tenths integer NOT NULL, blackbody_tenths integer NOT NULL,"
    " difference_tenths integer NOT NULL, occurrence integer NOT NULL,"
    " limit_hundredths integer, guard_hundredths integer, rule text, verdict text,"
    " verdict_program integer, verdict_fixed integer,"
    " first_read bigint NOT NULL, first_index integer NOT NULL, prev text, hash text,"
    " PRIMARY KEY(station, record),"
    " FOREIGN KEY(date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    "             difference_tenths, occurrence) REFERENCES records);"
    "CREATE TABLE reads("
    " station uuid NOT NULL REFERENCES stations, read bigint NOT NULL,"
    " started text NOT NULL, usb_serial text, program_version integer, unit text NOT NULL,"
    " source text NOT NULL, PRIMARY KEY(station, read));"
    "CREATE TABLE record_reads("
    " station uuid NOT NULL, record bigint NOT NULL, read bigint NOT NULL,"
    " position integer NOT NULL, PRIMARY KEY(station, record, read),"
    " FOREIGN KEY(station, read) REFERENCES reads);"
    "CREATE INDEX record_reads_by_read ON record_reads(station, read);"
    "CREATE TABLE events("
    " station uuid NOT NULL REFERENCES stations, event bigint NOT NULL, seq bigint NOT NULL,"
    " time_utc text NOT NULL, utc_offset text NOT NULL, account text NOT NULL,"
    " full_name text NOT NULL, host text NOT NULL, program_version integer NOT NULL,"
    " kind text NOT NULL, details text NOT NULL, prev text NOT NULL, hash text NOT NULL,"
    " PRIMARY KEY(station, event));"
    "CREATE TABLE refinements("
    " station uuid NOT NULL, record bigint NOT NULL, event bigint NOT NULL,"
    " target integer NOT NULL, blackbody integer NOT NULL, difference integer NOT NULL,"
    " PRIMARY KEY(station, record), FOREIGN KEY(station, event) REFERENCES events);"
    "CREATE INDEX refinements_by_event ON refinements(station, event);"
    "CREATE FUNCTION kx_kept_stays() RETURNS trigger LANGUAGE plpgsql AS"
    " $$BEGIN RAISE EXCEPTION 'what a station sent is never changed or removed'; END$$;"
    "DO $$DECLARE t text; BEGIN"
    " FOREACH t IN ARRAY ARRAY['stations', 'records', 'station_records', 'reads',"
    "                          'record_reads', 'events', 'refinements'] LOOP"
    "  EXECUTE format('CREATE TRIGGER %1$s_stays BEFORE UPDATE OR DELETE ON %1$s"
    "                  FOR EACH ROW EXECUTE FUNCTION kx_kept_stays()', t);"
    "  EXECUTE format('CREATE TRIGGER %1$s_not_truncated BEFORE TRUNCATE ON %1$s"
    "                  FOR EACH STATEMENT EXECUTE FUNCTION kx_kept_stays()', t);"
    " END LOOP; END$$;",
    // 2: each station's own content of a record beside its link (a record
    // another station sent first may differ to the hundredth, and the
    // station's chain covers its own), and the indexes the answers across
    // stations go by.
    "ALTER TABLE station_records ADD COLUMN target integer, ADD COLUMN blackbody integer,"
    " ADD COLUMN difference integer, ADD COLUMN raw bytea;"
    "CREATE INDEX station_records_by_key ON station_records(date, hour, minute, irt_version,"
    " serial, target_tenths, blackbody_tenths, difference_tenths, occurrence, station);"
    "CREATE INDEX station_records_by_seq ON station_records(station, seq);"
    "CREATE INDEX records_for_summary ON records(serial, stamp, difference, blackbody)"
    " INCLUDE (first_station);"
    "CREATE INDEX events_by_time ON events(time_utc, station, event);",
    // 3: each station's register of thermometers, its versions keyed by
    // (station, the event of the change) as the station keeps them.
    "CREATE TABLE thermometers("
    " station uuid NOT NULL, event bigint NOT NULL, serial text NOT NULL,"
    " version bigint NOT NULL, model text NOT NULL, location text NOT NULL,"
    " owner text NOT NULL, interval_days integer NOT NULL, status text NOT NULL,"
    " note text NOT NULL, origin text NOT NULL,"
    " PRIMARY KEY(station, event), UNIQUE(station, serial, version),"
    " FOREIGN KEY(station, event) REFERENCES events);"
    "CREATE INDEX thermometers_by_serial ON thermometers(serial, station, version);"
    "CREATE TRIGGER thermometers_stays BEFORE UPDATE OR DELETE ON thermometers"
    " FOR EACH ROW EXECUTE FUNCTION kx_kept_stays();"
    "CREATE TRIGGER thermometers_not_truncated BEFORE TRUNCATE ON thermometers"
    " FOR EACH STATEMENT EXECUTE FUNCTION kx_kept_stays();",
    // 4: a record's verdict and limit as the station that sent it first
    // kept them, on the record's own row (written with it; the rows there
    // already given them once, the triggers set aside for that alone), so
    // that the summary across stations is counted on the server from one
    // table and its index.
    "ALTER TABLE records ADD COLUMN verdict text, ADD COLUMN limit_hundredths integer;"
    "ALTER TABLE records DISABLE TRIGGER records_stays;"
    "UPDATE records r SET verdict = sr.verdict, limit_hundredths = sr.limit_hundredths"
    " FROM station_records sr WHERE sr.station = r.first_station"
    " AND sr.date = r.date AND sr.hour = r.hour AND sr.minute = r.minute"
    " AND sr.irt_version = r.irt_version AND sr.serial = r.serial"
    " AND sr.target_tenths = r.target_tenths AND sr.blackbody_tenths = r.blackbody_tenths"
    " AND sr.difference_tenths = r.difference_tenths AND sr.occurrence = r.occurrence;"
    "ALTER TABLE records ENABLE TRIGGER records_stays;"
    "DROP INDEX records_for_summary;"
    "CREATE INDEX records_summary ON records(serial, stamp, difference, verdict,"
    " limit_hundredths, blackbody, first_station);",
};
static_assert(sizeof SERVER_STEPS / sizeof SERVER_STEPS[0] == SERVER_SCHEMA_VERSION);

// The tables of the schema; a station may add rows to each but kx_schema,
// and read them all.
const char* const KEPT_TABLES[] = {"kx_schema",       "stations",    "records",
                                   "station_records", "reads",       "record_reads",
                                   "events",          "refinements", "thermometers"};

std::string newer_schema(int version) {
    return "the server's records were written by a newer version of the reader (schema " +
           std::to_string(version) + ")";
}

// Any two values that stand for the schema's lock among all programs.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(2740, 1)";

struct Statement {
    const char* name;
    const char* sql;
};
const Statement STATEMENTS[] = {
    {"kx_station",
     "INSERT INTO stations(station, host) VALUES($1::uuid, $2) ON CONFLICT DO NOTHING"},
    {"kx_marks",
     "SELECT (SELECT coalesce(max(record), 0) FROM station_records WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM events WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM refinements WHERE station = $1::uuid),"
     " (SELECT coalesce(max(read), 0) FROM reads WHERE station = $1::uuid),"
     " (SELECT coalesce(max(event), 0) FROM thermometers WHERE station = $1::uuid)"},
    {"kx_read_links",
     "SELECT count(*) FROM record_reads WHERE station = $1::uuid AND read = $2::bigint"},
    {"kx_record",
     "INSERT INTO records(date, hour, minute, irt_version, serial, target_tenths,"
     " blackbody_tenths, difference_tenths, occurrence, target, blackbody, difference, raw,"
     " stamp, first_station, verdict, limit_hundredths)"
     " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13::bytea, $14, $15::uuid,"
     " $16, $17) ON CONFLICT DO NOTHING"},
    {"kx_station_record",
     "INSERT INTO station_records(station, record, seq, date, hour, minute, irt_version, serial,"
     " target_tenths, blackbody_tenths, difference_tenths, occurrence, limit_hundredths,"
     " guard_hundredths, rule, verdict, verdict_program, verdict_fixed, first_read,"
     " first_index, prev, hash, target, blackbody, difference, raw)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17,"
     " $18, $19, $20, $21, $22, $23, $24, $25, $26::bytea) ON CONFLICT DO NOTHING"},
    {"kx_event",
     "INSERT INTO events(station, event, seq, time_utc, utc_offset, account, full_name, host,"
     " program_version, kind, details, prev, hash)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"
     " ON CONFLICT DO NOTHING"},
    {"kx_refinement",
     "INSERT INTO refinements(station, record, event, target, blackbody, difference)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING"},
    {"kx_read",
     "INSERT INTO reads(station, read, started, usb_serial, program_version, unit, source)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING"},
    {"kx_record_read", "INSERT INTO record_reads(station, record, read, position)"
                       " VALUES($1::uuid, $2, $3, $4) ON CONFLICT DO NOTHING"},
    {"kx_thermometer",
     "INSERT INTO thermometers(station, event, serial, version, model, location, owner,"
     " interval_days, status, note, origin)"
     " VALUES($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING"},
};

// The local rows to send, in the order of their columns in the SELECT.
const char* const LOCAL_RECORDS =
    "SELECT date, hour, minute, irt_version, serial, target_tenths, blackbody_tenths,"
    " difference_tenths, occurrence, target, blackbody, difference, raw, stamp,"
    " id, seq, limit_hundredths, guard_hundredths, rule, verdict, verdict_program,"
    " verdict_fixed, first_read, first_index, prev, hash"
    " FROM records WHERE id > ?1 ORDER BY id LIMIT ?2";
const char* const LOCAL_EVENTS =
    "SELECT id, seq, time_utc, utc_offset, account, full_name, host, program_version, kind,"
    " details, prev, hash FROM events WHERE id > ?1 ORDER BY id LIMIT ?2";
const char* const LOCAL_REFINEMENTS =
    "SELECT record, event, target, blackbody, difference FROM refinements"
    " WHERE event > ?1 ORDER BY event LIMIT ?2";
const char* const LOCAL_THERMOMETERS =
    "SELECT event, serial, version, model, location, owner, interval_days, status, note, origin"
    " FROM thermometers WHERE event > ?1 ORDER BY event LIMIT ?2";
const char* const LOCAL_READS =
    "SELECT id, started, usb_serial, program_version, unit, source FROM reads"
    " WHERE id >= ?1 ORDER BY id LIMIT ?2";
const char* const LOCAL_READ_LINKS =
    "SELECT record, read, position FROM record_reads WHERE read = ?1 AND ?2 > 0";
const char* const LOCAL_READ_LINK_COUNT =
    "SELECT count(*) FROM record_reads WHERE read = ?1 AND ?2 > 0";

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// Rows of the history as libpq's text parameters (a BLOB as bytea's hex).
bool fetch(sqlite3* db, const char* sql, std::int64_t a, std::int64_t b, std::vector<Row>& rows,
           std::string& error) {
    rows.clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = std::string("the history cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_int64(st, 1, a);
    sqlite3_bind_int64(st, 2, b);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
                row.emplace_back();
                break;
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                const int n = sqlite3_column_bytes(st, i);
                std::string hex = "\\x";
                static const char* const DIGITS = "0123456789abcdef";
                for (int k = 0; k < n; ++k) {
                    hex += DIGITS[bytes[k] >> 4];
                    hex += DIGITS[bytes[k] & 15];
                }
                row.emplace_back(std::move(hex));
                break;
            }
            default:
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (code != SQLITE_DONE) {
        error = std::string("the history cannot be read: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// One prepared query outside a pipeline, its first row's cells.
bool query(PGconn* conn, const char* name, const std::vector<const char*>& params,
           std::vector<std::int64_t>& cells, std::string& error) {
    PGresult* r = PQexecPrepared(conn, name, static_cast<int>(params.size()), params.data(),
                                 nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    cells.clear();
    if (ok) {
        for (int i = 0; i < PQnfields(r); ++i) {
            cells.push_back(std::strtoll(PQgetvalue(r, 0, i), nullptr, 10));
        }
    } else {
        error = pq_error(conn, r);
    }
    PQclear(r);
    return ok;
}

// Prepared inserts sent in libpq's pipeline mode, their results taken at a
// sync point every so often (so that neither side's buffer fills while
// the other waits); each result is the number of rows it inserted.
class Pipeline {
  public:
    explicit Pipeline(PGconn* conn) : conn_(conn) {}
    ~Pipeline() {
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
            PQexitPipelineMode(conn_);
        }
    }
    bool begin(std::string& error) {
        if (PQenterPipelineMode(conn_) != 1) {
            error = pq_error(conn_);
            return false;
        }
        return true;
    }
    // The index of the result in inserted() once finish() is done.
    std::size_t send(const char* name, const std::vector<const char*>& params) {
        if (ok_ && PQsendQueryPrepared(conn_, name, static_cast<int>(params.size()), params.data(),
                                       nullptr, nullptr, 0) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
        }
        const std::size_t index = sent_++;
        if (ok_ && sent_ - inserted_.size() >= SYNC_EVERY) {
            collect();
        }
        return index;
    }
    bool finish(std::string& error) {
        if (ok_ && inserted_.size() < sent_) {
            collect();
        }
        if (ok_ && PQexitPipelineMode(conn_) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
        }
        if (!ok_) {
            error = error_;
        }
        return ok_;
    }
    long inserted(std::size_t index) const { return inserted_[index]; }

  private:
    static constexpr std::size_t SYNC_EVERY = 500;
    void collect() {
        if (PQpipelineSync(conn_) != 1) {
            ok_ = false;
            error_ = pq_error(conn_);
            return;
        }
        for (;;) {
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) {
                if (PQstatus(conn_) == CONNECTION_BAD) {
                    ok_ = false;
                    if (error_.empty()) {
                        error_ = pq_error(conn_);
                    }
                    return;
                }
                continue; // between one query's results and the next
            }
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                return;
            }
            if (status == PGRES_COMMAND_OK) {
                inserted_.push_back(std::strtol(PQcmdTuples(r), nullptr, 10));
            } else {
                inserted_.push_back(0);
                if (ok_ || error_.empty()) {
                    error_ = pq_error(conn_, r);
                }
                ok_ = false;
            }
            PQclear(r);
        }
    }
    PGconn* conn_;
    std::size_t sent_ = 0;
    std::vector<long> inserted_;
    bool ok_ = true;
    std::string error_;
};

std::vector<const char*> params_of(const std::string& station, const Row& row, std::size_t from,
                                   std::size_t to) {
    std::vector<const char*> p = {station.c_str()};
    for (std::size_t i = from; i < to; ++i) {
        p.push_back(row[i] ? row[i]->c_str() : nullptr);
    }
    return p;
}

// One batch: BEGIN, what the server has of this station, the inserts, and
// COMMIT only when every insert went in.
class Batch {
  public:
    Batch(PGconn* conn, const std::string& station) : conn_(conn), station_(station) {}
    ~Batch() {
        if (open_) {
            run(conn_, "ROLLBACK", ignored_);
        }
    }
    // The server's marks: record, event, refinement's event, read, register
    // entry's event.
    bool begin(std::vector<std::int64_t>& marks, std::string& error) {
        if (!run(conn_, "BEGIN", error)) {
            return false;
        }
        open_ = true;
        return query(conn_, "kx_marks", {station_.c_str()}, marks, error);
    }
    bool commit(std::string& error) {
        PGresult* r = PQexec(conn_, "COMMIT");
        const bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
        if (!ok) {
            error = pq_error(conn_, r);
        }
        PQclear(r);
        open_ = !ok && PQstatus(conn_) == CONNECTION_OK;
        return ok;
    }

  private:
    PGconn* conn_;
    const std::string& station_;
    bool open_ = false;
    std::string ignored_;
};

bool send_records(sqlite3* db, PGconn* conn, const std::string& station, SyncCounts& counts,
                  const SyncOptions& options, std::string& error) {
    for (;;) {
        Batch batch(conn, station);
        std::vector<std::int64_t> marks;
        std::vector<Row> rows;
        if (!batch.begin(marks, error) ||
            !fetch(db, LOCAL_RECORDS, marks[0], options.batch, rows, error)) {
            return false;
        }
        if (rows.empty()) {
            return batch.commit(error);
        }
        Pipeline pipe(conn);
        if (!pipe.begin(error)) {
            return false;
        }
        std::vector<std::pair<std::size_t, std::size_t>> sent;
        for (const Row& row : rows) {
            // The record's content, then this station's verdict and link.
            std::vector<const char*> content = params_of(station, row, 0, 14);
            content.push_back(station.c_str());
            content.erase(content.begin());
            content.push_back(row[19] ? row[19]->c_str() : nullptr); // verdict
            content.push_back(row[16] ? row[16]->c_str() : nullptr); // limit
            std::vector<const char*> own = params_of(station, row, 14, 16);
            const std::vector<const char*> key = params_of(station, row, 0, 9);
            own.insert(own.end(), key.begin() + 1, key.end());
            const std::vector<const char*> verdict = params_of(station, row, 16, 26);
            own.insert(own.end(), verdict.begin() + 1, verdict.end());
            const std::vector<const char*> mine = params_of(station, row, 9, 13);
            own.insert(own.end(), mine.begin() + 1, mine.end());
            const std::size_t a = pipe.send("kx_record", content);
            const std::size_t b = pipe.send("kx_station_record", own);
            sent.emplace_back(a, b);
        }
        if (!pipe.finish(error) || !batch.commit(error)) {
            return false;
        }
        for (const auto& [a, b] : sent) {
            if (pipe.inserted(a) == 1) {
                counts.recordsSent += 1;
            } else if (pipe.inserted(b) == 1) {
                counts.recordsThere += 1;
            }
        }
        if (options.afterBatch) {
            options.afterBatch(counts);
        }
    }
}

bool send_events(sqlite3* db, PGconn* conn, const std::string& station, SyncCounts& counts,
                 const SyncOptions& options, std::string& error) {
    for (;;) {
        Batch batch(conn, station);
        std::vector<std::int64_t> marks;
        std::vector<Row> events;
        std::vector<Row> refinements;
        std::vector<Row> entries;
        if (!batch.begin(marks, error) ||
            !fetch(db, LOCAL_EVENTS, marks[1], options.batch, events, error) ||
            !fetch(db, LOCAL_REFINEMENTS, marks[2], options.batch, refinements, error) ||
            !fetch(db, LOCAL_THERMOMETERS, marks[4], options.batch, entries, error)) {
            return false;
        }
        if (events.empty() && refinements.empty() && entries.empty()) {
            return batch.commit(error);
        }
        Pipeline pipe(conn);
        if (!pipe.begin(error)) {
            return false;
        }
        std::vector<std::size_t> sent;
        const std::int64_t lastEvent =
            events.empty() ? marks[1] : std::strtoll(events.back()[0]->c_str(), nullptr, 10);
        for (const Row& row : events) {
            sent.push_back(pipe.send("kx_event", params_of(station, row, 0, row.size())));
        }
        // A refinement and a register entry go with their events (foreign
        // keys on the server).
        for (const Row& row : refinements) {
            if (std::strtoll(row[1]->c_str(), nullptr, 10) <= lastEvent) {
                pipe.send("kx_refinement", params_of(station, row, 0, row.size()));
            }
        }
        std::vector<std::size_t> entriesSent;
        for (const Row& row : entries) {
            if (std::strtoll(row[0]->c_str(), nullptr, 10) <= lastEvent) {
                entriesSent.push_back(
                    pipe.send("kx_thermometer", params_of(station, row, 0, row.size())));
            }
        }
        if (!pipe.finish(error) || !batch.commit(error)) {
            return false;
        }
        for (const std::size_t i : sent) {
            counts.events += pipe.inserted(i);
        }
        for (const std::size_t i : entriesSent) {
            counts.entries += pipe.inserted(i);
        }
        if (options.afterBatch) {
            options.afterBatch(counts);
        }
        // Done when every kind fitted in the batch (a server brought up to
        // date has the events already, not yet their register entries).
        const auto fitted = [&](const std::vector<Row>& rows) {
            return static_cast<long>(rows.size()) < options.batch;
        };
        if (fitted(events) && fitted(refinements) && fitted(entries)) {
            return true;
        }
    }
}

// Reads with the records they came in. The last read the server has is
// looked at again: a read still being kept gains records after a sync.
bool send_reads(sqlite3* db, PGconn* conn, const std::string& station, SyncCounts& counts,
                const SyncOptions& options, std::string& error) {
    for (;;) {
        Batch batch(conn, station);
        std::vector<std::int64_t> marks;
        std::vector<Row> reads;
        if (!batch.begin(marks, error) ||
            !fetch(db, LOCAL_READS, marks[3], options.batch, reads, error)) {
            return false;
        }
        const std::int64_t mark = marks[3];
        Pipeline pipe(conn);
        if (!pipe.begin(error)) {
            return false;
        }
        std::vector<std::size_t> sent;
        bool more = false;
        for (const Row& read : reads) {
            const std::int64_t id = std::strtoll(read[0]->c_str(), nullptr, 10);
            std::int64_t known = 0;
            if (id == mark) {
                // Only when the history has more of its records than the server.
                std::vector<std::int64_t> cells;
                const std::string text = std::to_string(id);
                if (!pipe.finish(error) ||
                    !query(conn, "kx_read_links", {station.c_str(), text.c_str()}, cells, error) ||
                    !pipe.begin(error)) {
                    return false;
                }
                known = cells[0];
            } else {
                sent.push_back(pipe.send("kx_read", params_of(station, read, 0, read.size())));
                more = true;
            }
            std::vector<Row> links;
            if (id == mark && !fetch(db, LOCAL_READ_LINK_COUNT, id, 1, links, error)) {
                return false;
            }
            if (id == mark && std::strtoll(links[0][0]->c_str(), nullptr, 10) <= known) {
                continue;
            }
            if (!fetch(db, LOCAL_READ_LINKS, id, 1, links, error)) {
                return false;
            }
            for (const Row& link : links) {
                pipe.send("kx_record_read", params_of(station, link, 0, link.size()));
            }
        }
        if (!pipe.finish(error) || !batch.commit(error)) {
            return false;
        }
        for (const std::size_t i : sent) {
            counts.reads += pipe.inserted(i);
        }
        if (options.afterBatch) {
            options.afterBatch(counts);
        }
        if (!more || static_cast<long>(reads.size()) < options.batch) {
            return true;
        }
    }
}

bool prepare(PGconn* conn, std::string& error) {
    for (const Statement& s : STATEMENTS) {
        PGresult* r = PQprepare(conn, s.name, s.sql, 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) {
            error = "the server refused the sync's statements: " + pq_error(conn, r);
        }
        PQclear(r);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool station_id(sqlite3* history, std::string& id, std::string& error) {
    return history_station_id(history, id, error);
}

std::string kept_station_id(sqlite3* history) {
    sqlite3_stmt* get = nullptr;
    std::string id;
    if (sqlite3_prepare_v2(history, "SELECT value FROM settings WHERE key = 'station-id'", -1, &get,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(get) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
        id = text ? text : "";
    }
    sqlite3_finalize(get);
    return id;
}

bool make_server_schema(PGconn* conn, std::string& error) {
    std::string why;
    bool ok = run(conn, "BEGIN", why) && run(conn, SCHEMA_LOCK, why) &&
              run(conn, "CREATE TABLE IF NOT EXISTS kx_schema(version integer NOT NULL)", why);
    int current = 0;
    if (ok) {
        PGresult* r = PQexec(conn, "SELECT coalesce(max(version), 0) FROM kx_schema");
        ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        if (ok) {
            current = std::atoi(PQgetvalue(r, 0, 0));
        } else {
            why = pq_error(conn, r);
        }
        PQclear(r);
    }
    if (ok && current > SERVER_SCHEMA_VERSION) {
        error = newer_schema(current);
        run(conn, "ROLLBACK", why);
        return false;
    }
    for (int step = current; ok && step < SERVER_SCHEMA_VERSION; ++step) {
        const std::string bump = "INSERT INTO kx_schema VALUES(" + std::to_string(step + 1) + ")";
        ok = run(conn, SERVER_STEPS[step], why) && run(conn, bump.c_str(), why);
    }
    if (ok && run(conn, "COMMIT", why)) {
        return true;
    }
    std::string ignored;
    run(conn, "ROLLBACK", ignored);
    error = "the server's schema cannot be made: " + why;
    return false;
}

bool server_schema_version(PGconn* conn, int& version, std::string& error) {
    version = 0;
    PgResult there(PQexec(conn, "SELECT to_regclass('kx_schema') IS NOT NULL"), PQclear);
    if (!pq_ok(there.get()) || PQntuples(there.get()) != 1) {
        error = pq_error(conn, there.get());
        return false;
    }
    if (std::strcmp(PQgetvalue(there.get(), 0, 0), "t") != 0) {
        return true;
    }
    PgResult r(PQexec(conn, "SELECT coalesce(max(version), 0) FROM kx_schema"), PQclear);
    if (!pq_ok(r.get()) || PQntuples(r.get()) != 1) {
        error = pq_error(conn, r.get());
        return false;
    }
    version = std::atoi(PQgetvalue(r.get(), 0, 0));
    return true;
}

bool require_server_schema(PGconn* conn, std::string& error) {
    int version = 0;
    if (!server_schema_version(conn, version, error)) {
        error = "the server's schema cannot be read: " + error;
        return false;
    }
    if (version == 0) {
        error = "the server has no tables for the records yet: the lab's administrator makes "
                "them once with kx2740 history server-init";
    } else if (version < SERVER_SCHEMA_VERSION) {
        error = "the server's tables are of an older version of the reader (schema " +
                std::to_string(version) +
                "): the lab's administrator brings them up to date with kx2740 history "
                "server-init";
    } else if (version > SERVER_SCHEMA_VERSION) {
        error = newer_schema(version);
    }
    return version == SERVER_SCHEMA_VERSION;
}

bool init_server(PGconn* conn, const std::string& role, std::string& error) {
    if (role.empty()) {
        error = "the station's role is empty";
        return false;
    }
    // The role, made by the administrator with createuser: an ordinary one,
    // not the one that will own the tables.
    std::string why;
    PgResult found = run_params(conn,
                                "SELECT rolsuper, rolname = current_user FROM pg_roles"
                                " WHERE rolname = $1",
                                {role.c_str()}, why);
    if (!found) {
        error = "the server cannot be asked for the role: " + why;
        return false;
    }
    if (PQntuples(found.get()) != 1) {
        error = "there is no role '" + role +
                "' on the server: make it with PostgreSQL's own means (createuser)";
        return false;
    }
    if (std::strcmp(PQgetvalue(found.get(), 0, 1), "t") == 0) {
        error = "'" + role +
                "' is the role server-init runs as, which owns the tables: a station's role is "
                "another";
        return false;
    }
    if (std::strcmp(PQgetvalue(found.get(), 0, 0), "t") == 0) {
        error = "'" + role +
                "' is a superuser, whom no grant holds back: a station's role is an ordinary one";
        return false;
    }
    if (!make_server_schema(conn, error)) {
        return false;
    }
    char* quoted = PQescapeIdentifier(conn, role.c_str(), role.size());
    if (quoted == nullptr) {
        error = pq_error(conn);
        return false;
    }
    const std::string who = quoted;
    PQfreemem(quoted);
    bool ok = run(conn, "BEGIN", why) && run(conn, SCHEMA_LOCK, why);
    // Tables a station made itself (before there was server-init) become the
    // administrator's, so that the station can neither drop a trigger nor
    // grant itself more; so does the function the triggers call.
    for (const char* table : KEPT_TABLES) {
        if (!ok) {
            break;
        }
        PgResult owner = run_params(conn,
                                    "SELECT pg_get_userbyid(relowner) FROM pg_class"
                                    " WHERE oid = to_regclass($1)",
                                    {table}, why);
        ok = owner != nullptr;
        if (ok && PQntuples(owner.get()) == 1 && PQgetvalue(owner.get(), 0, 0) == role) {
            ok = run(conn, (std::string("ALTER TABLE ") + table + " OWNER TO CURRENT_USER").c_str(),
                     why);
        }
    }
    ok = ok && run(conn, "ALTER FUNCTION kx_kept_stays() OWNER TO CURRENT_USER", why);
    for (const char* table : KEPT_TABLES) {
        const std::string rights =
            std::strcmp(table, "kx_schema") == 0 ? "SELECT" : "SELECT, INSERT";
        ok = ok &&
             run(conn, (std::string("REVOKE ALL ON ") + table + " FROM " + who).c_str(), why) &&
             run(conn, ("GRANT " + rights + " ON " + table + " TO " + who).c_str(), why);
    }
    if (ok && run(conn, "COMMIT", why)) {
        return true;
    }
    std::string ignored;
    run(conn, "ROLLBACK", ignored);
    error = "the station's role cannot be given its rights: " + why;
    return false;
}

bool server_init(const std::string& adminSetting, const std::string& role, std::string& done,
                 std::string& error) {
    PGconn* conn = connect_to_server(adminSetting, error);
    if (conn == nullptr) {
        return false;
    }
    const bool ok = init_server(conn, role, error);
    PQfinish(conn);
    if (ok) {
        done = "the server's schema is at version " + std::to_string(SERVER_SCHEMA_VERSION) + "; " +
               role + " may add records and read them, never change or remove them";
    }
    return ok;
}

bool set_statement_timeout(PGconn* conn, long ms, std::string& error) {
    const std::string sql = "SET statement_timeout = " + std::to_string(ms);
    if (!run(conn, sql.c_str(), error)) {
        error = "the server refused the statement timeout: " + error;
        return false;
    }
    return true;
}

PGconn* connect_station(const std::string& setting, std::string& error, long statementTimeoutMs) {
    PGconn* conn = connect_to_server(setting, error);
    if (conn != nullptr && !set_statement_timeout(conn, statementTimeoutMs, error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

bool sync_history(sqlite3* history, PGconn* conn, SyncCounts& counts, std::string& error,
                  const SyncOptions& options) {
    std::string station;
    if (!station_id(history, station, error) || !require_server_schema(conn, error) ||
        !prepare(conn, error)) {
        return false;
    }
    const std::string host = current_operator().host;
    std::vector<std::int64_t> none;
    PGresult* r = PQexecPrepared(conn, "kx_station", 2,
                                 std::vector<const char*>{station.c_str(), host.c_str()}.data(),
                                 nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) {
        error = "the server refused the station: " + pq_error(conn, r);
    }
    PQclear(r);
    std::string why;
    if (ok && send_records(history, conn, station, counts, options, why) &&
        send_events(history, conn, station, counts, options, why) &&
        send_reads(history, conn, station, counts, options, why)) {
        return true;
    }
    if (error.empty()) {
        error = "the sync stopped: " + why;
    }
    return false;
}

bool sync_with_server(sqlite3* history, const std::string& setting, SyncCounts& counts,
                      std::string& error, const SyncOptions& options) {
    PGconn* conn = connect_station(setting, error, options.statementTimeoutMs);
    if (conn == nullptr) {
        return false;
    }
    const bool ok = sync_history(history, conn, counts, error, options);
    PQfinish(conn);
    return ok;
}

std::string sync_summary(const SyncCounts& counts) {
    auto plural = [](long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return plural(counts.recordsSent, "record", "records") + " and " +
           plural(counts.events, "event", "events") + " sent, " +
           std::to_string(counts.recordsThere) + " already there";
}

void sync_after_each_read() {
    set_history_after_read([](sqlite3* history) -> std::string {
        Settings settings;
        std::string error;
        if (!read_settings(history, settings, error)) {
            return "History sync: " + error;
        }
        const std::string setting = setting_value(settings, SERVER_SETTING);
        if (setting.empty()) {
            return {};
        }
        SyncCounts counts;
        if (!sync_with_server(history, setting, counts, error)) {
            return "History sync: " + error;
        }
        return {};
    });
}
