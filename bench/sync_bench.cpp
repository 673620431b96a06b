// The sync's figures: a full meter memory (65535 records, one read) sent
// to a server, a sync with nothing new after it, and the summary across
// stations (history --all-stations summary) over a million records on the
// server; the machine's load (/proc/loadavg) beside each figure.
//   sync_bench ADMIN STATION ROLE [records] [server-records]
// ADMIN and STATION as server.service takes them: the administrator's
// connection (server-init, and the million records put in directly) and
// the station role's, e.g. 'host=/path/to/socket dbname=kx user=kxadmin'
// and '... user=kxstation', ROLE the station's role (kxstation); the
// passwords in ~/.pgpass or PGPASSFILE.
// Each run is a new station (ROLE's binding to the last run's station is
// undone first); the server's records are topped up to the million, so the
// database may be used again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/load_average.h"
#include "history/history_db.h"
#include "sync/server_answers.h"
#include "sync/server_connection.h"
#include "sync/server_sync.h"

#include <fstream>
#include <libpq-fe.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load() {
    return "load " + load_average();
}

bool exec(PGconn* conn, const std::string& sql, std::string& error) {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) {
        error = PQresultErrorMessage(r);
    }
    PQclear(r);
    return ok;
}

// Records on the server up to `wanted`, from stations of their own: 1000
// thermometers checked once a minute, one station's verdict beside each.
bool top_up(const std::string& admin, long wanted, std::string& error) {
    PGconn* conn = connect_to_server(admin, error);
    if (conn == nullptr) {
        return false;
    }
    PGresult* r = PQexec(conn, "SELECT count(*) FROM records");
    const long have = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : 0;
    PQclear(r);
    const long more = wanted - have;
    bool ok = true;
    if (more > 0) {
        const std::string station = "'00000000-0000-4000-8000-" +
                                    std::string(12 - std::to_string(have).size(), '0') +
                                    std::to_string(have) + "'::uuid";
        const std::string rows =
            "SELECT i, 9000 + i / 525600 AS date, (i / 60) % 24 AS hour, i % 60 AS minute,"
            " lpad(to_hex(" +
            std::to_string(have) +
            " / 1000000 * 1000 + i % 1000), 16, '0') AS serial,"
            " (i % 150 - 50) AS difference FROM generate_series(0, " +
            std::to_string(more - 1) + ") AS i";
        // Put in directly, as no station could: the checks and links the
        // server holds a station to set aside for it (a superuser's).
        ok = exec(conn, "BEGIN", error) &&
             exec(conn, "SET LOCAL session_replication_role = replica", error) &&
             exec(conn, "INSERT INTO stations(station, host) VALUES(" + station + ", 'bench')",
                  error) &&
             exec(conn,
                  "INSERT INTO records SELECT date, hour, minute, 258, upper(serial), 3650,"
                  " 3650, difference / 10, i, 3650 + difference, 3650, difference, NULL,"
                  " (date << 16) | (hour << 8) | minute, " +
                      station +
                      ", CASE WHEN abs(difference) <= 30 THEN 'pass' ELSE 'fail' END, 30"
                      " FROM (" +
                      rows + ") g ON CONFLICT DO NOTHING",
                  error) &&
             exec(conn,
                  "INSERT INTO station_records(station, record, seq, date, hour, minute,"
                  " irt_version, serial, target_tenths, blackbody_tenths, difference_tenths,"
                  " occurrence, limit_hundredths, guard_hundredths, rule, verdict,"
                  " verdict_program, verdict_fixed, first_read, first_index, prev, hash,"
                  " target, blackbody, difference)"
                  " SELECT " +
                      station +
                      ", i + 1, i + 1, date, hour, minute, 258, upper(serial),"
                      " 3650, 3650, difference / 10, i, 30, 0, '0.3',"
                      " CASE WHEN abs(difference) <= 30 THEN 'pass' ELSE 'fail' END, 2, 1, 1, i,"
                      " '', repeat('0', 64), 3650 + difference, 3650, difference FROM (" +
                      rows + ") g ON CONFLICT DO NOTHING",
                  error) &&
             exec(conn, "COMMIT", error) && exec(conn, "ANALYZE", error);
    }
    PQfinish(conn);
    return ok;
}

bool fill(HistoryDb& db, long records, std::string& error) {
    if (!db.begin_batch(error)) {
        return false;
    }
    HistoryRead read;
    read.started = history_time_now();
    read.source = "bench";
    const std::int64_t id = db.add_read(read, error);
    const unsigned salt = static_cast<unsigned>(std::rand());
    for (long i = 0; i < records; ++i) {
        NewRecord r;
        r.index = static_cast<std::uint32_t>(i);
        r.fields.date = pack_date(2020 + static_cast<int>(i / 10000), 1 + static_cast<int>(i % 12),
                                  1 + static_cast<int>(i / 12 % 28));
        r.fields.hour = static_cast<std::uint8_t>(i / 336 % 24);
        r.fields.minute = static_cast<std::uint8_t>(salt % 60);
        r.fields.targetTemp = static_cast<std::uint16_t>(3600 + i % 150);
        r.fields.blackBodyTemp = 3650;
        r.fields.difference = static_cast<std::int16_t>(i % 150 - 50);
        r.fields.serial[5] = static_cast<std::uint8_t>(salt >> 8);
        r.fields.serial[6] = static_cast<std::uint8_t>(i % 1000 >> 8);
        r.fields.serial[7] = static_cast<std::uint8_t>(i % 1000);
        r.fields.irtVersion = 0x0102;
        if (!db.add_record(id, r, error)) {
            return false;
        }
    }
    KeptCounts counts;
    counts.added = records;
    return db.add_read_event(id, read, counts, true, error) && db.commit(error);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sync_bench ADMIN STATION ROLE [records] [server-records]\n");
        return 1;
    }
    const long records = argc > 4 ? std::atol(argv[4]) : 65535;
    const long onServer = argc > 5 ? std::atol(argv[5]) : 1000000;
    std::string done;
    std::string problem;
    if (!server_init(argv[1], {{argv[3], ""}}, done, problem)) {
        std::fprintf(stderr, "sync_bench: %s\n", problem.c_str());
        return 1;
    }
    if (PGconn* conn = connect_to_server(argv[1], problem); conn != nullptr) {
        const char* role[] = {argv[3]};
        PQclear(PQexecParams(conn, "UPDATE kx_logins SET station = NULL WHERE role = $1", 1,
                             nullptr, role, nullptr, nullptr, 0));
        PQfinish(conn);
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::string root =
        (std::filesystem::temp_directory_path() / "kx2740-sync-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    HistoryDb db;
    std::string error;
    std::string note;
    const bool filled =
        open_history_for_writing(db, root + "/data/" + HISTORY_FILE_NAME, error, note) &&
        fill(db, records, error);
    int status = filled ? 0 : 1;
    if (filled) {
        for (const char* what : {"sync of a new station", "sync with nothing new"}) {
            SyncCounts counts;
            const Clock::time_point start = Clock::now();
            if (!sync_with_server(db.handle(), argv[2], counts, error)) {
                status = 1;
                break;
            }
            std::printf("%s: %s in %.3f s (%s)\n", what, sync_summary(counts).c_str(),
                        seconds_since(start), load().c_str());
        }
    }
    if (status == 0 && top_up(argv[1], onServer, error)) {
        // What history --all-stations summary does: connect, ask, print.
        const Clock::time_point start = Clock::now();
        AnswerConnection server;
        std::vector<ThermometerSummary> rows;
        std::vector<Station> last;
        std::size_t bytes = 0;
        if (server.open(argv[2], error) && server_summary(server.get(), {}, rows, last, error)) {
            for (const ThermometerSummary& s : rows) {
                bytes += summary_csv_line(s, false).size();
            }
            long checks = 0;
            for (const ThermometerSummary& s : rows) {
                checks += s.checks;
            }
            std::printf("history --all-stations summary: %zu thermometers, %ld records (%zu bytes"
                        " of CSV) in %.3f s (%s)\n",
                        rows.size(), checks, bytes, seconds_since(start), load().c_str());
        } else {
            status = 1;
        }
    } else if (status == 0) {
        status = 1;
    }
    if (status != 0) {
        std::fprintf(stderr, "sync_bench: %s\n", error.c_str());
    }
    db.close();
    std::filesystem::remove_all(root);
    return status;
}
