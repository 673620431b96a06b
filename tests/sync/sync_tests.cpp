// Two stations' histories sent to a real PostgreSQL server (the private
// cluster of pg_server.sh), each test in a database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include "history/history_audit.h"
#include "history/history_db.h"
#include "history/history_limits.h"
#include "history/history_query.h"
#include "history/history_recorder.h"
#include "history/history_register.h"
#include "protocol/record.h"
#include "sync/server_answers.h"
#include "sync/server_connection.h"
#include "sync/server_sync.h"

namespace fs = std::filesystem;

namespace {

RecordFields check(std::uint8_t serialLast, int day, int minute, std::int16_t difference) {
    RecordFields f;
    f.date = pack_date(2024, 3, day);
    f.hour = 9;
    f.minute = static_cast<std::uint8_t>(minute);
    f.targetTemp = 3657;
    f.blackBodyTemp = static_cast<std::uint16_t>(3657 - difference);
    f.difference = difference;
    f.serial = {0, 0, 0, 0, 0, 0, 0x12, serialLast};
    f.irtVersion = 0x0102;
    return f;
}

std::string random_hex() {
    std::random_device rd;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", rd(), rd());
    return text;
}

// The records' content keys, as one text a record, from either side.
using Keys = std::multiset<std::string>;
const char* const KEY_COLUMNS = "date, hour, minute, irt_version, serial, target_tenths,"
                                " blackbody_tenths, difference_tenths, occurrence";

class Station {
  public:
    // A station's history in `folder`, its sync through its own `login`.
    explicit Station(const fs::path& folder, std::string login = "kxstation")
        : login(std::move(login)) {
        std::string error;
        std::string note;
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, ec);
        EXPECT_TRUE(
            open_history_for_writing(db, (folder / HISTORY_FILE_NAME).string(), error, note))
            << error;
    }
    void read(const std::vector<RecordFields>& records) {
        std::string error;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        HistoryRead read;
        read.started = history_time_now();
        read.programVersion = 2;
        read.source = "a test";
        const std::int64_t id = db.add_read(read, error);
        ASSERT_GE(id, 0) << error;
        KeptCounts counts;
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            const ReplyFrame reply = encode_record_reply(records[i]);
            Kept kept = Kept::New;
            ASSERT_TRUE(db.add_record(id, {i, records[i], raw_record(reply)}, error, &kept))
                << error;
            counts.count(kept);
        }
        ASSERT_TRUE(db.add_read_event(id, read, counts, true, error)) << error;
        ASSERT_TRUE(db.commit(error)) << error;
    }
    // The register entry of `serial` with `fields` changed, as thermometers
    // set does it.
    void set(const std::string& serial,
             const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string error;
        std::vector<ThermometerEntry> entries;
        ASSERT_TRUE(read_register(db.handle(), entries, error)) << error;
        ThermometerEntry e;
        e.serial = serial;
        for (const ThermometerEntry& c : entries) {
            e = c.serial == serial ? c : e;
        }
        for (const auto& [field, value] : fields) {
            ASSERT_EQ(set_entry_field(e, field, value), "");
        }
        int changes = 0;
        ASSERT_TRUE(db.begin_batch(error)) << error;
        ASSERT_TRUE(db.set_thermometer(e, "a test", changes, error)) << error;
        ASSERT_TRUE(db.commit(error)) << error;
    }
    Keys keys() {
        Keys out;
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT ") + KEY_COLUMNS + " FROM records";
        sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string key;
            for (int i = 0; i < 9; ++i) {
                key += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "|";
            }
            out.insert(key);
        }
        sqlite3_finalize(st);
        return out;
    }
    long count(const char* table) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr);
        sqlite3_step(st);
        const long n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    std::string id() {
        std::string out;
        std::string error;
        EXPECT_TRUE(station_id(db.handle(), out, error)) << error;
        return out;
    }
    HistoryDb db;
    std::string login;

  private:
    std::error_code ec;
};

class Sync : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* state = std::getenv("KX2740_PG_STATE");
        ASSERT_NE(state, nullptr) << "the tests run under the server fixture";
        std::ifstream in(state);
        std::getline(in, top);
        ASSERT_FALSE(top.empty());
        ::setenv("PGPASSFILE", (top + "/pgpass").c_str(), 1);
        ::unsetenv("PGSERVICEFILE");
        char tmpl[] = "/tmp/kx-sync-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder = tmpl;
        database = "kx_" + random_hex();
        admin = connect_as("kxadmin", "postgres");
        ASSERT_NE(admin, nullptr);
        // Made with PostgreSQL's own means, the administrator's; the
        // schema and the stations' rights by server-init.
        exec(admin, "CREATE DATABASE " + database);
        setting = setting_for("kxstation");
        adminSetting = setting_for("kxadmin");
        if (initialise) {
            std::string done;
            std::string error;
            ASSERT_TRUE(
                server_init(adminSetting, {{"kxstation", ""}, {"kxstation2", ""}}, done, error))
                << error;
        }
    }
    void TearDown() override {
        if (admin != nullptr) {
            exec(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
            PQfinish(admin);
        }
        fs::remove_all(folder);
    }
    PGconn* connect_as(const std::string& role, const std::string& db) {
        const std::string conninfo =
            "host=" + top + "/server/socket dbname=" + db + " user=" + role;
        PGconn* conn = PQconnectdb(conninfo.c_str());
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        return conn;
    }
    // The result's first cell, or the error's text.
    static std::string exec(PGconn* conn, const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        std::string out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
            out = PQgetvalue(r, 0, 0);
        } else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
            out = std::string("error: ") + PQresultErrorMessage(r);
        }
        PQclear(r);
        return out;
    }
    long server_count(const std::string& sql) {
        PGconn* conn = connect_as("kxadmin", database);
        const long n = std::stol("0" + exec(conn, sql));
        PQfinish(conn);
        return n;
    }
    Keys server_keys() {
        PGconn* conn = connect_as("kxadmin", database);
        PGresult* r =
            PQexec(conn, (std::string("SELECT ") + KEY_COLUMNS + " FROM records").c_str());
        Keys out;
        for (int row = 0; row < PQntuples(r); ++row) {
            std::string key;
            for (int i = 0; i < 9; ++i) {
                key += std::string(PQgetvalue(r, row, i)) + "|";
            }
            out.insert(key);
        }
        PQclear(r);
        PQfinish(conn);
        return out;
    }
    std::string setting_for(const std::string& login) const {
        return "host=" + top + "/server/socket dbname=" + database + " user=" + login;
    }
    SyncCounts sync(Station& station) {
        SyncCounts counts;
        std::string error;
        EXPECT_TRUE(
            sync_with_server(station.db.handle(), setting_for(station.login), counts, error))
            << error;
        return counts;
    }
    // The sync's failure line ("" when it went through).
    std::string failed_sync(Station& station, SyncCounts& counts, const std::string& login = "") {
        std::string error;
        const bool ok = sync_with_server(
            station.db.handle(), setting_for(login.empty() ? station.login : login), counts, error);
        EXPECT_EQ(ok, error.empty()) << error;
        return ok ? std::string() : error;
    }

    // The server as the schema of version 4 (before logins were bound and
    // rows checked) left it, the station's role granted as it was then.
    void back_to_schema_4() {
        PGconn* owner = connect_as("kxadmin", database);
        ASSERT_EQ(
            exec(owner,
                 "DROP TABLE kx_logins, kx_init_lock;"
                 "DROP FUNCTION kx_login_station() CASCADE;"
                 "DROP FUNCTION kx_bind_station(uuid, text), kx_record_link() CASCADE;"
                 "DROP FUNCTION kx_event_link() CASCADE; DROP FUNCTION kx_record_kept() CASCADE;"
                 "DROP FUNCTION kx_follows(uuid, bigint, text, text, bigint, bigint),"
                 " kx_ci(bigint), kx_ct(text), kx_cb(bytea);"
                 "DROP INDEX events_by_seq;"
                 "DO $$DECLARE t text; BEGIN"
                 " FOREACH t IN ARRAY ARRAY['stations', 'records', 'station_records', 'reads',"
                 "  'record_reads', 'events', 'refinements', 'thermometers'] LOOP"
                 "  EXECUTE format('DROP POLICY %1$s_read ON %1$s', t);"
                 "  EXECUTE format('ALTER TABLE %1$s NO FORCE ROW LEVEL SECURITY', t);"
                 "  EXECUTE format('ALTER TABLE %1$s DISABLE ROW LEVEL SECURITY', t);"
                 "  EXECUTE format('ALTER TABLE %1$s DROP CONSTRAINT IF EXISTS %1$s_text', t);"
                 "  EXECUTE format('GRANT SELECT, INSERT ON %1$s TO kxstation', t);"
                 " END LOOP; END$$;"
                 "GRANT TEMPORARY ON DATABASE " +
                     database +
                     " TO PUBLIC; GRANT CREATE ON SCHEMA public TO PUBLIC;"
                     "DELETE FROM kx_schema WHERE version = 5"),
            "");
        PQfinish(owner);
    }

    std::string top;
    fs::path folder;
    std::string database;
    std::string setting;
    std::string adminSetting;
    PGconn* admin = nullptr;
    bool initialise = true;
};

// A server whose administrator has not run server-init yet.
class Uninitialised : public Sync {
  protected:
    void SetUp() override {
        initialise = false;
        Sync::SetUp();
    }
};

std::tuple<long, long, long> sent(const SyncCounts& c) {
    return {c.recordsSent, c.recordsThere, c.events};
}

TEST_F(Sync, TwoStationsMergeIntoOneRecordEachAndASecondSyncSendsNothing) {
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    // Two equal checks in one memory are two records; a thermometer checked
    // at both stations' meters between the two reads shows in both.
    a.read({check(1, 4, 10, 20), check(1, 4, 10, 20), check(2, 4, 11, 5), check(3, 5, 9, 40)});
    b.read({check(2, 4, 11, 5), check(3, 5, 9, 40), check(4, 6, 8, -10)});
    b.read({check(2, 4, 11, 5), check(3, 5, 9, 40), check(4, 6, 8, -10), check(5, 7, 1, 0)});

    EXPECT_EQ(sent(sync(a)), std::make_tuple(4L, 0L, a.count("events")));
    EXPECT_EQ(sent(sync(b)), std::make_tuple(2L, 2L, b.count("events")));

    // The server's records are the union of the stations', each once.
    Keys both = a.keys();
    for (const std::string& k : b.keys()) {
        if (a.keys().count(k) == 0) {
            both.insert(k);
        }
    }
    EXPECT_EQ(server_keys(), both);
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 6);
    EXPECT_EQ(server_count("SELECT count(*) FROM station_records"), 8);
    EXPECT_EQ(server_count("SELECT count(*) FROM stations"), 2);
    EXPECT_EQ(server_count("SELECT count(*) FROM reads"), 3);
    EXPECT_EQ(server_count("SELECT count(*) FROM record_reads"),
              a.count("record_reads") + b.count("record_reads"));
    EXPECT_EQ(server_count("SELECT count(*) FROM events"), a.count("events") + b.count("events"));

    // Nothing new: nothing sent, by either.
    EXPECT_EQ(sent(sync(a)), std::make_tuple(0L, 0L, 0L));
    EXPECT_EQ(sent(sync(b)), std::make_tuple(0L, 0L, 0L));
    // A later read at one station: only it goes (its event and its new
    // thermometer's).
    a.read({check(6, 8, 2, 3)});
    EXPECT_EQ(sent(sync(a)), std::make_tuple(1L, 0L, 2L));
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 7);
    EXPECT_EQ(server_count("SELECT count(*) FROM reads"), 4);
}

// Across stations, the server answers with the history's own rows: the
// summary of two stations is the summary one history with both reads
// gives, each record once; the records are each station's copy; every
// station's chain walks clean on the server until a row there is changed.
TEST_F(Sync, TheServerAnswersForEveryStationAsOneHistoryWould) {
    // Beside the plain ones, what the summary's order decides: a worst
    // difference of either sign (the first wins), two checks in one minute
    // (the last by difference), the ends of the difference's range.
    const std::vector<RecordFields> first = {
        check(1, 4, 10, 20), check(1, 4, 10, 20),    check(2, 4, 11, 5),
        check(3, 5, 9, 40),  check(5, 10, 0, -30),   check(5, 11, 0, 30),
        check(6, 12, 5, 25), check(7, 13, 0, 32767), check(8, 14, 0, 7)};
    const std::vector<RecordFields> second = {
        check(2, 4, 11, 5),   check(3, 5, 9, 40),      check(4, 6, 8, -10), check(1, 9, 3, 90),
        check(6, 12, 5, -25), check(7, 14, 0, -32768), check(8, 14, 0, -7), check(8, 3, 0, 0)};
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    Station both(folder / "both");
    a.read(first);
    b.read(second);
    both.read(first);
    both.read(second);
    sync(a);
    sync(b);

    std::string error;
    AnswerConnection server;
    ASSERT_TRUE(server.open(setting, error)) << error;
    HistoryFilter one;
    one.serial = "0000000000001201";
    HistoryFilter whatIf;
    whatIf.whatIf = make_rule("0.3", "0", false, error);
    for (const HistoryFilter& filter : {HistoryFilter{}, one, whatIf}) {
        std::vector<ThermometerSummary> expected;
        std::vector<ThermometerSummary> got;
        std::vector<::Station> last;
        ASSERT_TRUE(history_summary(both.db.handle(), filter, expected, error)) << error;
        ASSERT_TRUE(server_summary(server.get(), filter, got, last, error)) << error;
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(last.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(summary_csv_line(got[i], false, filter),
                      summary_csv_line(expected[i], false, filter));
        }
    }

    // Each station's copy of its records, with the station and its verdict.
    std::map<std::string, long> perStation;
    std::vector<std::string> lines;
    ASSERT_TRUE(server_each_record(
        server.get(), {},
        [&](const ::Station& s, KeptRecord&& r) {
            perStation[s.id] += 1;
            lines.push_back(history_csv_line(r, false));
            return true;
        },
        error))
        << error;
    EXPECT_EQ(perStation.size(), 2u);
    EXPECT_EQ(lines.size(), first.size() + second.size());
    std::vector<std::string> local;
    for (Station* s : {&a, &b}) {
        history_each_record(
            s->db.handle(), {},
            [&](KeptRecord&& r) {
                local.push_back(history_csv_line(r, false));
                return true;
            },
            error);
    }
    std::sort(lines.begin(), lines.end());
    std::sort(local.begin(), local.end());
    EXPECT_EQ(lines, local);

    std::vector<std::pair<::Station, AuditEvent>> events;
    ASSERT_TRUE(server_audit_events(server.get(), "", events, error)) << error;
    EXPECT_EQ(static_cast<long>(events.size()), a.count("events") + b.count("events"));

    std::vector<std::pair<::Station, ChainCheck>> checks;
    ASSERT_TRUE(server_verify(server.get(), checks, error)) << error;
    ASSERT_EQ(checks.size(), 2u);
    std::multiset<long> records;
    for (const auto& [station, c] : checks) {
        EXPECT_TRUE(c.intact) << station.id << ": " << c.where << ": " << c.why;
        records.insert(c.records);
    }
    EXPECT_EQ(records, (std::multiset<long>{static_cast<long>(first.size()),
                                            static_cast<long>(second.size())}));
    // Someone with the owner's rights sets the triggers aside and changes
    // one of b's verdicts: b's chain names that record, a's stays intact.
    std::string bId;
    station_id(b.db.handle(), bId, error);
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "ALTER TABLE station_records DISABLE TRIGGER station_records_stays;"
                          "UPDATE station_records SET verdict = 'fail' WHERE record = 3 AND"
                          " station = '" +
                              bId +
                              "';"
                              "ALTER TABLE station_records ENABLE TRIGGER station_records_stays"),
              "");
    PQfinish(owner);
    ASSERT_TRUE(server_verify(server.get(), checks, error)) << error;
    for (const auto& [station, c] : checks) {
        EXPECT_EQ(c.intact, station.id != bId) << station.id;
        if (station.id == bId) {
            EXPECT_EQ(c.where, "record 3");
            EXPECT_NE(c.why.find("does not match its link"), std::string::npos) << c.why;
        }
    }
}

// The summary across stations judges each record by the station that sent
// it first, also on a server whose records were sent before they carried
// that verdict themselves (server-init brings it up to date).
TEST_F(Sync, TheSummaryAcrossStationsTakesTheFirstStationsVerdictsBeforeAndAfterAnUpdate) {
    const std::vector<RecordFields> memory = {check(1, 4, 10, 20), check(1, 5, 10, 3),
                                              check(2, 4, 11, 5), check(3, 5, 9, -4)};
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    std::string error;
    bool changed = false;
    ASSERT_TRUE(b.db.begin_batch(error)) << error;
    ASSERT_TRUE(b.db.set_setting("tolerance", "0.1", "a test", changed, error)) << error;
    ASSERT_TRUE(b.db.commit(error)) << error;
    a.read(memory);
    b.read(memory);
    sync(a);
    sync(b);
    std::vector<ThermometerSummary> ofA;
    std::vector<ThermometerSummary> ofB;
    ASSERT_TRUE(history_summary(a.db.handle(), {}, ofA, error)) << error;
    ASSERT_TRUE(history_summary(b.db.handle(), {}, ofB, error)) << error;
    auto lines = [](const std::vector<ThermometerSummary>& rows) {
        std::vector<std::string> out;
        for (const ThermometerSummary& s : rows) {
            out.push_back(summary_csv_line(s, false));
        }
        return out;
    };
    ASSERT_NE(lines(ofA), lines(ofB)); // b's tolerance judges otherwise
    auto across = [&] {
        AnswerConnection server;
        std::vector<ThermometerSummary> rows;
        std::vector<::Station> last;
        EXPECT_TRUE(server.open(setting, error)) << error;
        EXPECT_TRUE(server_summary(server.get(), {}, rows, last, error)) << error;
        return lines(rows);
    };
    EXPECT_EQ(across(), lines(ofA));

    // The server as the schema before left it, then server-init.
    back_to_schema_4();
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "DROP INDEX records_summary;"
                          "ALTER TABLE records DROP COLUMN verdict, DROP COLUMN limit_hundredths;"
                          "CREATE INDEX records_for_summary ON records(serial, stamp, difference,"
                          " blackbody) INCLUDE (first_station);"
                          "DELETE FROM kx_schema WHERE version = 4"),
              "");
    PQfinish(owner);
    std::string done;
    ASSERT_TRUE(server_init(adminSetting, {}, done, error)) << error;
    EXPECT_EQ(across(), lines(ofA));
    EXPECT_EQ(server_count("SELECT count(*) FROM records WHERE verdict IS NULL"), 0);
    // The update changed no row's kept content.
    EXPECT_EQ(server_keys(), a.keys());
}

// What is due across stations: every station's register entries sent once,
// and the answer the one a history with every station's reads and changes
// gives, each line with the station whose entry it shows.
TEST_F(Sync, DueAcrossStationsIsWhatOneHistoryWithEveryStationsReadsWouldSay) {
    const std::vector<RecordFields> first = {check(1, 4, 10, 20), check(2, 4, 11, 5)};
    const std::vector<RecordFields> second = {check(2, 9, 3, 5), check(3, 5, 9, 90)};
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    Station both(folder / "both");
    a.read(first);
    b.read(second);
    both.read(first);
    both.read(second);
    // Later (a change's time is kept to the second), at b: thermometer 2
    // moved to another ward and checked monthly; 3 taken out of service.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::vector<std::pair<std::string, std::string>> moved = {{"location", "ward B"},
                                                                    {"interval", "30"}};
    for (Station* s : {&b, &both}) {
        s->set("0000000000001202", moved);
        s->set("0000000000001203", {{"status", STATUS_OUT_OF_SERVICE}});
    }
    EXPECT_EQ(sync(a).entries, a.count("thermometers"));
    EXPECT_EQ(sync(b).entries, b.count("thermometers"));
    const long entries = a.count("thermometers") + b.count("thermometers");
    EXPECT_EQ(server_count("SELECT count(*) FROM thermometers"), entries);
    // A sync repeated adds nothing.
    EXPECT_EQ(sync(a).entries, 0);
    EXPECT_EQ(sync(b).entries, 0);
    EXPECT_EQ(server_count("SELECT count(*) FROM thermometers"), entries);

    std::string error;
    AnswerConnection server;
    ASSERT_TRUE(server.open(setting, error)) << error;
    std::string aId;
    std::string bId;
    station_id(a.db.handle(), aId, error);
    station_id(b.db.handle(), bId, error);
    for (const char* today : {"2024-03-20", "2024-04-08", "2025-06-01"}) {
        std::vector<ThermometerDue> expected;
        std::vector<ThermometerDue> got;
        std::vector<::Station> stations;
        ASSERT_TRUE(register_due(both.db.handle(), *parse_day(today), 5, expected, error)) << error;
        ASSERT_TRUE(server_due(server.get(), *parse_day(today), 5, got, stations, error)) << error;
        ASSERT_EQ(got.size(), 3u) << today;
        ASSERT_EQ(expected.size(), got.size()) << today;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(register_csv_line(got[i]), register_csv_line(expected[i])) << today;
            EXPECT_EQ(got[i].listedAsDue, expected[i].listedAsDue) << today;
        }
        EXPECT_EQ(stations[0].id, aId);
        EXPECT_EQ(stations[1].id, bId); // b changed it last
        EXPECT_EQ(stations[2].id, bId);
        EXPECT_EQ(got[1].entry.location, "ward B");
        EXPECT_EQ(got[1].lastCheck, "2024-03-09T09:03"); // at b, after a's
    }
}

// A server brought up to date holds a station's events already, not yet
// their register entries: the next sync sends those, batch after batch.
TEST_F(Sync, RegisterEntriesWhoseEventsTheServerHasAreSentAllTheSame) {
    Station a(folder / "a");
    std::vector<RecordFields> memory;
    for (int i = 0; i < 7; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(i), 1 + i, i, 10));
    }
    a.read(memory);
    sync(a);
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "ALTER TABLE thermometers DISABLE TRIGGER thermometers_stays;"
                          "DELETE FROM thermometers;"
                          "ALTER TABLE thermometers ENABLE TRIGGER thermometers_stays"),
              "");
    PQfinish(owner);
    SyncOptions options;
    options.batch = 3;
    SyncCounts counts;
    std::string error;
    ASSERT_TRUE(sync_with_server(a.db.handle(), setting, counts, error, options)) << error;
    EXPECT_EQ(counts.entries, 7);
    EXPECT_EQ(counts.events, 0);
    EXPECT_EQ(server_count("SELECT count(*) FROM thermometers"), 7);
    EXPECT_EQ(sync(a).entries, 0);
}

TEST_F(Sync, ASyncCutOffMidwayResumesWithNothingLostOrDoubled) {
    Station a(folder / "a");
    std::vector<RecordFields> memory;
    for (int i = 0; i < 25; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(i % 4), 1 + i / 5, i, 10));
    }
    a.read(memory);
    a.read(memory);

    // The connection goes away (the server ends it) after the second batch.
    std::string error;
    PGconn* conn = connect_station(setting, error);
    ASSERT_NE(conn, nullptr) << error;
    SyncOptions options;
    options.batch = 10;
    int batches = 0;
    options.afterBatch = [&](const SyncCounts&) {
        if (++batches == 2) {
            exec(admin, "SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(conn)) + ")");
        }
    };
    SyncCounts first;
    EXPECT_FALSE(sync_history(a.db.handle(), conn, first, error, options));
    EXPECT_FALSE(error.empty());
    PQfinish(conn);
    EXPECT_EQ(first.recordsSent, 20);
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 20);

    // The next sync sends the rest, nothing twice.
    const SyncCounts second = sync(a);
    EXPECT_EQ(second.recordsSent, 5);
    // Events go in the chain's order, with the records around them.
    EXPECT_EQ(first.events + second.events, a.count("events"));
    EXPECT_EQ(server_keys(), a.keys());
    EXPECT_EQ(server_count("SELECT count(*) FROM record_reads"), 50);
    EXPECT_EQ(sent(sync(a)), std::make_tuple(0L, 0L, 0L));
}

TEST_F(Sync, ABatchTheServerRefusesKeepsNothingOfItAndTheNextSyncSendsIt) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5), check(3, 5, 9, 40)});
    EXPECT_EQ(sync(a).recordsSent, 3);
    // The server refuses events for a while (its administrator's doing).
    a.read({check(4, 6, 8, -10)});
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "ALTER TABLE events ADD CONSTRAINT no_reads CHECK (kind <> 'read')"
                          " NOT VALID"),
              "");
    SyncCounts counts;
    std::string error;
    EXPECT_FALSE(sync_with_server(a.db.handle(), setting, counts, error));
    EXPECT_NE(error.find("no_reads"), std::string::npos) << error;
    EXPECT_EQ(server_count("SELECT count(*) FROM events WHERE kind = 'read'"), 1);
    exec(owner, "ALTER TABLE events DROP CONSTRAINT no_reads");
    PQfinish(owner);
    // The read's record, event and its new thermometer's, refused with it
    // (one batch: the chain's rows in their order).
    EXPECT_EQ(sent(sync(a)), std::make_tuple(1L, 0L, 2L));
    EXPECT_EQ(server_count("SELECT count(*) FROM events"), a.count("events"));
}

TEST_F(Sync, WhatAStationSentIsNeverChangedOrRemoved) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    sync(a);
    // The stations' role has no right to; the owner has, but the triggers
    // refuse it all the same.
    PGconn* station = connect_as("kxstation", database);
    PGconn* owner = connect_as("kxadmin", database);
    for (const char* sql :
         {"UPDATE records SET difference = 0", "DELETE FROM station_records",
          "UPDATE events SET details = '{}'", "DELETE FROM reads", "TRUNCATE records CASCADE",
          "DELETE FROM stations", "UPDATE reads SET unit = 'F'"}) {
        EXPECT_NE(exec(station, sql).find("permission denied"), std::string::npos) << sql;
        EXPECT_NE(exec(owner, sql).find("never changed or removed"), std::string::npos) << sql;
    }
    // Nor may it change what the schema is.
    EXPECT_NE(exec(station, "INSERT INTO kx_schema VALUES(99)").find("permission denied"),
              std::string::npos);
    EXPECT_NE(exec(station, "CREATE TABLE mine(x integer)").find("permission denied"),
              std::string::npos);
    PQfinish(station);
    PQfinish(owner);
    EXPECT_EQ(server_count("SELECT count(*) FROM records WHERE difference <> 0"), 2);
    EXPECT_EQ(server_count("SELECT max(version) FROM kx_schema"), SERVER_SCHEMA_VERSION);
}

TEST_F(Uninitialised, AStationMakesNothingAndNamesServerInitUntilItHasRun) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20)});
    SyncCounts counts;
    std::string error;
    EXPECT_FALSE(sync_with_server(a.db.handle(), setting, counts, error));
    EXPECT_NE(error.find("kx2740 history server-init"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(server_count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 0);

    std::string done;
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation", ""}}, done, error)) << error;
    EXPECT_NE(done.find("kxstation may add its own station's records"), std::string::npos) << done;
    EXPECT_EQ(sync(a).recordsSent, 1);
    // Run again, it changes nothing and takes nothing away.
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation", ""}}, done, error)) << error;
    EXPECT_EQ(sent(sync(a)), std::make_tuple(0L, 0L, 0L));
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 1);

    // A schema older than the program's: the same, naming server-init.
    PGconn* owner = connect_as("kxadmin", database);
    exec(owner, "DELETE FROM kx_schema WHERE version = " + std::to_string(SERVER_SCHEMA_VERSION));
    PQfinish(owner);
    EXPECT_FALSE(sync_with_server(a.db.handle(), setting, counts, error));
    EXPECT_NE(error.find("older version of the reader"), std::string::npos) << error;
    EXPECT_NE(error.find("kx2740 history server-init"), std::string::npos) << error;
}

TEST_F(Uninitialised, ServerInitGrantsOnlyAnOrdinaryRoleThatExistsWhateverItsName) {
    // A name that would break out of a statement pasted together.
    const std::string odd = "station \"two\"; DROP TABLE records; --";
    char* quoted = PQescapeIdentifier(admin, odd.c_str(), odd.size());
    ASSERT_EQ(exec(admin, std::string("CREATE ROLE ") + quoted + " LOGIN"), "");
    PQfreemem(quoted);
    struct Case {
        std::string role;
        const char* fault; // "" when it is granted
    } cases[] = {
        {"nobody_here", "there is no role 'nobody_here'"},
        {"kxadmin", "is the role server-init runs as"},
        {odd, ""},
        {"kxstation", ""},
    };
    for (const Case& c : cases) {
        std::string done;
        std::string error;
        const bool ok = server_init(adminSetting, {{c.role, ""}}, done, error);
        EXPECT_EQ(ok, c.fault[0] == '\0') << c.role << ": " << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << c.role << ": " << error;
    }
    PGconn* owner = connect_as("kxadmin", database);
    char* literal = PQescapeLiteral(owner, odd.c_str(), odd.size());
    for (const std::string& role : {std::string("'kxstation'"), std::string(literal)}) {
        EXPECT_EQ(exec(owner, "SELECT has_table_privilege(" + role +
                                  ", 'records', 'INSERT')"
                                  " AND has_table_privilege(" +
                                  role + ", 'events', 'SELECT')"),
                  "t")
            << role;
        EXPECT_EQ(exec(owner, "SELECT has_table_privilege(" + role +
                                  ", 'records', 'UPDATE')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'events', 'DELETE')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'reads', 'TRUNCATE')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'kx_schema', 'INSERT')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'stations', 'INSERT')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'kx_logins', 'SELECT')"
                                  " OR has_table_privilege(" +
                                  role +
                                  ", 'kx_init_lock', 'SELECT')"
                                  " OR has_database_privilege(" +
                                  role +
                                  ", current_database(), 'TEMPORARY')"
                                  " OR has_database_privilege(" +
                                  role +
                                  ", current_database(), 'CREATE')"
                                  " OR has_schema_privilege(" +
                                  role + ", 'public', 'CREATE')"),
                  "f")
            << role;
    }
    PQfreemem(literal);
    EXPECT_EQ(exec(owner, "SELECT count(*) FROM records"), "0");
    PQfinish(owner);
    exec(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    quoted = PQescapeIdentifier(admin, odd.c_str(), odd.size());
    exec(admin, std::string("DROP ROLE ") + quoted);
    PQfreemem(quoted);
}

TEST_F(Sync, AServerThatHangsOnALockEndsTheSyncWithItsLineAndTheNextSyncSendsIt) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "BEGIN"), "");
    ASSERT_EQ(exec(owner, "LOCK TABLE records IN ACCESS EXCLUSIVE MODE"), "");
    SyncOptions options;
    options.statementTimeoutMs = 300;
    SyncCounts counts;
    std::string error;
    EXPECT_FALSE(sync_with_server(a.db.handle(), setting, counts, error, options));
    EXPECT_NE(error.find("statement timeout"), std::string::npos) << error;
    exec(owner, "COMMIT");
    PQfinish(owner);
    EXPECT_EQ(sync(a).recordsSent, 2);
}

TEST_F(Sync, AServerOfANewerSchemaIsLeftAsItIs) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20)});
    sync(a);
    PGconn* owner = connect_as("kxadmin", database);
    ASSERT_EQ(exec(owner, "INSERT INTO kx_schema VALUES(" +
                              std::to_string(SERVER_SCHEMA_VERSION + 1) + ")"),
              "");
    PQfinish(owner);
    a.read({check(2, 4, 11, 5)});
    SyncCounts counts;
    std::string error;
    EXPECT_FALSE(sync_with_server(a.db.handle(), setting, counts, error));
    EXPECT_NE(error.find("newer version of the reader"), std::string::npos) << error;
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 1);
}

TEST_F(Sync, ASettingOrFileThatWouldGiveAPasswordAwayIsRefused) {
    const std::string host = "host=" + top + "/server/socket dbname=" + database;
    struct Case {
        std::string setting;
        const char* fault; // "" when the setting is good
    } cases[] = {
        {"lab", ""},
        {host + " user=kxstation sslmode=verify-full", ""},
        {"postgresql://kxstation@server.lab/kx?sslmode=verify-full", ""},
        {host + " user=kxstation password=secret", "a password is never kept"},
        {"postgresql://kxstation:secret@server.lab/kx", "a password is never kept"},
        {host + " sslpassword=secret", "a password is never kept"},
        {"host=server.lab dbname='kx", "neither a service name nor a connection string"},
    };
    for (const Case& c : cases) {
        const std::string problem = server_setting_problem(c.setting);
        if (c.fault[0] == '\0') {
            EXPECT_EQ(problem, "") << c.setting;
        } else {
            EXPECT_NE(problem.find(c.fault), std::string::npos) << c.setting << ": " << problem;
        }
        // The password never shows in what is said about it.
        EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }

    // A password file others could read is refused before connecting, and
    // one that is the user's alone works.
    const fs::path passfile = folder / "pgpass";
    fs::copy_file(top + "/pgpass", passfile);
    ::setenv("PGPASSFILE", passfile.c_str(), 1);
    std::string error;
    for (const mode_t mode : {0644, 0640, 0660}) {
        ::chmod(passfile.c_str(), mode);
        EXPECT_EQ(connect_to_server(setting, error), nullptr);
        EXPECT_NE(error.find("can be read or written by others"), std::string::npos) << error;
        EXPECT_NE(error.find(passfile.string()), std::string::npos) << error;
    }
    ::chmod(passfile.c_str(), 0600);
    PGconn* conn = connect_to_server(setting, error);
    EXPECT_NE(conn, nullptr) << error;
    PQfinish(conn);
    // A service file: others may read it while it holds no password; one
    // that holds a password (the station's own, so that it would work) is
    // refused unless it is the user's alone, and the advice is chmod 600.
    std::string stationPassword;
    {
        std::ifstream in(passfile);
        for (std::string line; std::getline(in, line);) {
            if (line.find(":kxstation:") != std::string::npos) {
                stationPassword = line.substr(line.rfind(':') + 1);
            }
        }
    }
    ASSERT_FALSE(stationPassword.empty());
    const fs::path servicefile = folder / "pg_service.conf";
    ::setenv("PGSERVICEFILE", servicefile.c_str(), 1);
    const std::string service =
        "[lab]\nhost=" + top + "/server/socket\ndbname=" + database + "\nuser=kxstation\n";
    struct ServiceCase {
        std::string text;
        mode_t mode;
        const char* fault; // "" when it connects
    } services[] = {
        {service, 0644, ""},
        {service + "password=" + stationPassword + "\n", 0600, ""},
        {service + "password=" + stationPassword + "\n", 0644,
         "holds a password and can be read or written by others (mode 0644): make it yours "
         "alone (chmod 600)"},
        {service + "  password = " + stationPassword + "\n", 0640, "holds a password"},
        {service, 0666, "can be written by others (mode 0666): make it yours alone (chmod 600)"},
    };
    for (const ServiceCase& c : services) {
        fs::remove(servicefile);
        std::ofstream(servicefile) << c.text;
        ::chmod(servicefile.c_str(), c.mode);
        PGconn* got = connect_to_server("lab", error);
        if (c.fault[0] == '\0') {
            EXPECT_NE(got, nullptr) << c.text << ": " << error;
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
            EXPECT_NE(error.find(c.fault), std::string::npos) << error;
            EXPECT_EQ(error.find(stationPassword), std::string::npos) << error;
        }
        PQfinish(got);
    }
    ::unsetenv("PGSERVICEFILE");
    // Nor is a password taken from the environment.
    ::setenv("PGPASSWORD", "secret", 1);
    EXPECT_EQ(connect_to_server(setting, error), nullptr);
    EXPECT_NE(error.find("PGPASSWORD"), std::string::npos) << error;
    ::unsetenv("PGPASSWORD");
}

// The window's reads: the history's writer sends each read it kept; a
// failure is one line for the status field, and the next read sends both.
TEST_F(Sync, TheWritersReadsGoToTheServerAndAFailureIsOneLineForTheStatusField) {
    const fs::path file = folder / "w" / HISTORY_FILE_NAME;
    {
        Station w(folder / "w");
        std::string error;
        bool changed = false;
        ASSERT_TRUE(w.db.begin_batch(error)) << error;
        ASSERT_TRUE(w.db.set_setting("server.service",
                                     "host=" + folder.string() + "/nothing dbname=x user=kxstation",
                                     "a test", changed, error))
            << error;
        ASSERT_TRUE(w.db.commit(error)) << error;
    }
    sync_after_each_read();
    set_history_file(file.string());
    auto window_read = [](const std::vector<RecordFields>& memory) {
        HistoryRead read;
        read.started = history_time_now();
        read.programVersion = 2;
        read.source = "window";
        history_begin_read(read);
        for (std::uint32_t i = 0; i < memory.size(); ++i) {
            const ReplyFrame reply = encode_record_reply(memory[i]);
            history_record(i, reply);
        }
        history_end_read(true);
        history_wait();
    };
    window_read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    const std::string status = take_history_after_read_status();
    EXPECT_EQ(status.rfind("History sync: cannot reach the server", 0), 0u) << status;
    EXPECT_EQ(status.find('\n'), std::string::npos) << status;
    EXPECT_EQ(take_history_message(), ""); // nothing for a box

    history_change_setting(file.string(), "server.service", setting, "a test", nullptr);
    window_read({check(3, 5, 9, 40)});
    EXPECT_EQ(take_history_after_read_status(), "");
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 3);
    EXPECT_EQ(server_count("SELECT count(*) FROM reads"), 2);
    stop_history();
    set_history_after_read(nullptr);
    set_history_file({});
}

// A statement of a station's, its result's first cell or its error.
std::string as_station(PGconn* conn, const std::string& sql,
                       const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) {
        values.push_back(p.c_str());
    }
    // Without parameters, as several statements in one.
    PGresult* r = values.empty() ? PQexec(conn, sql.c_str())
                                 : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()),
                                                nullptr, values.data(), nullptr, nullptr, 0);
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        out = PQgetvalue(r, 0, 0);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        out = std::string("error: ") + PQresultErrorMessage(r);
    }
    PQclear(r);
    return out;
}

// An event as anyone could make one: the station, number and place given,
// the link over its content (right or not) and the one before it.
struct ForgedEvent {
    std::string station;
    std::int64_t event = 0;
    std::int64_t seq = 0;
    std::string details = "{\"key\":\"tolerance\",\"old\":\"0.3\",\"new\":\"5.0\"}";
    std::string prev;
    bool wrongLink = false;
    std::vector<std::string> params() const {
        const std::vector<ChainValue> values = {ChainValue::of(event),
                                                ChainValue::of(seq),
                                                ChainValue::of_text("2024-03-04T09:00:00Z"),
                                                ChainValue::of_text("+00:00"),
                                                ChainValue::of_text("victim"),
                                                ChainValue::of_text("The Victim"),
                                                ChainValue::of_text("host-b"),
                                                ChainValue::of(2),
                                                ChainValue::of_text("setting"),
                                                ChainValue::of_text(details),
                                                ChainValue::of_text(prev)};
        std::string link = chain_link(values);
        if (wrongLink) {
            link[0] = link[0] == '0' ? '1' : '0';
        }
        return {station, std::to_string(event), std::to_string(seq), details, prev, link};
    }
};
const char* const INSERT_EVENT =
    "INSERT INTO events(station, event, seq, time_utc, utc_offset, account, full_name, host,"
    " program_version, kind, details, prev, hash) VALUES($1::uuid, $2, $3,"
    " '2024-03-04T09:00:00Z', '+00:00', 'victim', 'The Victim', 'host-b', 2, 'setting', $4, $5,"
    " $6)";

ChainHead head_of(Station& s) {
    ChainHead head;
    std::string error;
    EXPECT_TRUE(load_chain_head(s.db.handle(), head, error)) << error;
    return head;
}

// The history's last chained row changed and its link made again, as a
// script would: the history's own chain still walks clean.
void rewrite_last_event(Station& s) {
    sqlite3* db = s.db.handle();
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER events_never_changed;"
                           "UPDATE events SET details = '{\"rewritten\":true}'"
                           " WHERE seq = (SELECT max(seq) FROM events)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string sql = "SELECT ";
    for (const char* c : EVENT_CHAIN_COLUMNS) {
        sql += std::string(c) + ", ";
    }
    sql += "id FROM events WHERE seq = (SELECT max(seq) FROM events)";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::vector<ChainValue> values;
    for (int i = 0; i < static_cast<int>(EVENT_CHAIN_COLUMNS.size()); ++i) {
        values.push_back(chain_column(st, i));
    }
    const std::string update = "UPDATE events SET hash = '" + chain_link(values) +
                               "' WHERE id = " + std::to_string(sqlite3_column_int64(st, 11));
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ChainCheck check;
    std::string error;
    ASSERT_TRUE(verify_chain(db, check, error)) << error;
    ASSERT_TRUE(check.intact) << check.where << ": " << check.why;
}

// One login, one station: the first sync through a login binds it; another
// station through the same login, a login nobody added, a station id
// another login has, are each refused with a line that says what to do,
// and leave nothing of theirs on the server.
TEST_F(Sync, EachLoginIsOneStationsAndAnotherStationThroughItIsRefused) {
    Station a(folder / "a");
    Station second(folder / "second"); // a's login, another station
    Station c(folder / "c", "kxstation3");
    a.read({check(1, 4, 10, 20)});
    second.read({check(2, 4, 11, 5)});
    c.read({check(3, 5, 9, 40)});
    EXPECT_EQ(sync(a).recordsSent, 1);

    SyncCounts counts;
    std::string why = failed_sync(second, counts);
    EXPECT_NE(why.find("the login kxstation is the station " + a.id() + ", not this one (" +
                       second.id() + ")"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("each station logs in with a role of its own"), std::string::npos) << why;
    why = failed_sync(c, counts);
    EXPECT_NE(why.find("the login kxstation3 is no station of this server: the lab's "
                       "administrator adds it with kx2740 history server-init --add-station "
                       "kxstation3"),
              std::string::npos)
        << why;
    EXPECT_EQ(server_count("SELECT count(*) FROM stations"), 1);
    EXPECT_EQ(server_count("SELECT count(*) FROM records"), 1);

    // The administrator's side: a station is one login's, a login one
    // station's.
    std::string done;
    std::string error;
    EXPECT_FALSE(server_init(adminSetting, {{"kxstation3", a.id()}}, done, error));
    EXPECT_NE(error.find("the station " + a.id() + " is the login kxstation's already"),
              std::string::npos)
        << error;
    EXPECT_FALSE(server_init(adminSetting, {{"kxstation", c.id()}}, done, error));
    EXPECT_NE(error.find("kxstation is the station " + a.id() + " already"), std::string::npos)
        << error;
    EXPECT_FALSE(server_init(adminSetting, {{"kxstation3", "A-STATION"}}, done, error));
    EXPECT_NE(error.find("--station-id takes the station's id"), std::string::npos) << error;
    // Added for c, the login is c's from its first sync.
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation3", c.id()}}, done, error)) << error;
    EXPECT_EQ(sync(c).recordsSent, 1);
    EXPECT_EQ(server_count("SELECT count(*) FROM stations"), 2);
}

// What a station's login may not do, whatever it sends: rows under another
// station's id (a correct link is a plain SHA-256 anyone can compute), the
// stations and the logins, temporary or new objects, the lock server-init
// takes. The victim's later records still arrive and its chain walks clean.
TEST_F(Sync, AStationsLoginWritesItsOwnRowsOnlyAndTheVictimsLaterRecordsArrive) {
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    b.read({check(3, 5, 9, 40)});
    sync(a);
    sync(b);
    const ChainHead headA = head_of(a);
    ForgedEvent forged;
    forged.station = a.id();
    forged.event = headA.lastEvent + 1;
    forged.seq = headA.seq + 1;
    forged.prev = headA.hash;
    const std::string key = "9000, 9, 0, 258, '0000000000001201', 3657, 3637, 2, 0";
    PGconn* station = connect_as("kxstation2", database);
    struct Case {
        std::string sql;
        std::vector<std::string> params;
        const char* fault;
    } cases[] = {
        {INSERT_EVENT, forged.params(), "violates row-level security policy"},
        {"INSERT INTO thermometers VALUES($1::uuid, 1, '0000000000001201', 9, 'M', '', '', 365,"
         " 'retired', '', 'forged')",
         {a.id()},
         "violates row-level security policy"},
        {"INSERT INTO reads VALUES($1::uuid, 99, '2024-03-04T09:00:00Z', NULL, 2, 'C', 'forged')",
         {a.id()},
         "violates row-level security policy"},
        {"INSERT INTO records VALUES(" + key + ", 3657, 3637, 20, NULL, 1, $1::uuid, 'fail', 30)",
         {a.id()},
         "violates row-level security policy"},
        {"INSERT INTO stations(station, host) VALUES(gen_random_uuid(), 'forged')",
         {},
         "permission denied"},
        {"SELECT kx_bind_station($1::uuid, 'forged')", {a.id()}, "is the station"},
        {"SELECT * FROM kx_logins", {}, "permission denied"},
        {"CREATE TEMPORARY TABLE mine(x integer)", {}, "permission denied"},
        {"CREATE FUNCTION pg_temp.mine() RETURNS integer LANGUAGE sql AS 'SELECT 1'",
         {},
         "permission denied"},
        {"CREATE TABLE public.mine(x integer)", {}, "permission denied"},
        {"CREATE SCHEMA mine", {}, "permission denied"},
        {"BEGIN; LOCK TABLE kx_init_lock IN ACCESS SHARE MODE", {}, "permission denied"},
        {"BEGIN; LOCK TABLE events IN SHARE MODE", {}, "permission denied"},
    };
    for (const Case& c : cases) {
        const std::string out = as_station(station, c.sql, c.params);
        EXPECT_NE(out.find(c.fault), std::string::npos) << c.sql << ": " << out;
        as_station(station, "ROLLBACK");
    }
    // Reading is open to every station.
    EXPECT_EQ(as_station(station, "SELECT count(DISTINCT station) FROM events"), "2");
    // Holding the lock an earlier server-init took (an advisory one) holds
    // nothing back.
    EXPECT_EQ(as_station(station, "SELECT pg_advisory_lock(2740, 1)"), "");
    std::string done;
    std::string error;
    EXPECT_TRUE(server_init(adminSetting, {}, done, error)) << error;
    PQfinish(station);

    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5), check(4, 6, 8, -10)});
    const SyncCounts later = sync(a);
    EXPECT_EQ(later.recordsSent, 1);
    EXPECT_EQ(later.events, a.count("events") - (headA.lastEvent));
    EXPECT_EQ(server_count("SELECT count(*) FROM events WHERE details LIKE '%5.0%'"), 0);
    AnswerConnection server;
    ASSERT_TRUE(server.open(setting, error)) << error;
    std::vector<std::pair<::Station, ChainCheck>> checks;
    ASSERT_TRUE(server_verify(server.get(), checks, error)) << error;
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& [s, c] : checks) {
        EXPECT_TRUE(c.intact) << s.id << ": " << c.where << " " << c.why;
    }
}

// The server recomputes each chained row's link by the history's own rule
// from its content and the station's link before it: the genuine rows of
// every sync pass (texts of several bytes a character, NULLs, blobs,
// negative numbers); a row whose link is not its content's, that does not
// follow, or that takes another's place is refused, and so is a text
// outside its bounds. A refused row blocks nothing: the station's real
// rows still go.
TEST_F(Sync, TheServerTakesOnlyRowsWhoseLinkFollowsFromTheirContent) {
    Station b(folder / "b", "kxstation2");
    b.read({check(1, 4, 10, 20), check(2, 4, 11, -32768), check(3, 5, 9, 0)});
    b.set("0000000000001201", {{"location", "Büro 3 — Süd"}, {"note", "ΔT ≤ 0.3 ℃"}});
    EXPECT_EQ(sync(b).events, b.count("events"));
    EXPECT_EQ(server_count("SELECT count(*) FROM station_records"), 3);

    const ChainHead head = head_of(b);
    ForgedEvent next;
    next.station = b.id();
    next.event = head.lastEvent + 1;
    next.seq = head.seq + 1;
    next.prev = head.hash;
    ForgedEvent wrongLink = next;
    wrongLink.wrongLink = true;
    ForgedEvent notFollowing = next;
    notFollowing.prev = std::string(64, 'a');
    ForgedEvent takenPlace = next;
    takenPlace.seq = head.seq;
    ForgedEvent gap = next;
    gap.seq = head.seq + 2;
    struct Case {
        const char* what;
        ForgedEvent event;
        const char* fault;
    } cases[] = {
        {"a link not its content's", wrongLink, "is not that of its content"},
        {"a link before that is not the row before's", notFollowing,
         "does not follow the row before it in the chain"},
        {"a place another row has", takenPlace, "is another row's"},
        {"a place after one the server lacks", gap, "is not on the server"},
    };
    PGconn* station = connect_as("kxstation2", database);
    for (const Case& c : cases) {
        const std::string out = as_station(station, INSERT_EVENT, c.event.params());
        EXPECT_NE(out.find(c.fault), std::string::npos) << c.what << ": " << out;
    }
    // Texts: serials of 16 hex digits, bounded lengths, no control
    // characters (a terminal's escape, a line break).
    const std::string event = std::to_string(head.lastEvent);
    const struct {
        std::string serial;
        std::string model;
        const char* constraint;
    } texts[] = {
        {"M\x1b[31mRED", "M", "thermometers_text"},
        {"0000000000001201", "M\x1b[31mRED", "thermometers_text"},
        {"0000000000001201", "two\nlines", "thermometers_text"},
        {"0000000000001201", std::string(501, 'm'), "thermometers_text"},
    };
    for (const auto& t : texts) {
        const std::string out =
            as_station(station,
                       "INSERT INTO thermometers VALUES($1::uuid, $2, $3, 99, $4, '', '', 365,"
                       " 'in service', '', 'a test')",
                       {b.id(), event, t.serial, t.model});
        EXPECT_NE(out.find(t.constraint), std::string::npos) << t.model << ": " << out;
    }
    // The genuine next row is taken from the station's own login.
    EXPECT_EQ(as_station(station, INSERT_EVENT, next.params()), "");
    PQfinish(station);
    EXPECT_EQ(server_count("SELECT count(*) FROM events WHERE details LIKE '%5.0%'"), 1);
}

// The sync compares before it sends: a history restored from a backup (the
// server holds rows it lacks, or other rows at the same places) and a
// history rewritten with its links made again each stop the sync naming
// the place and both links, with nothing sent; the history as synced
// goes on.
TEST_F(Sync, AHistoryThatIsNotTheOneSyncedStopsTheSyncWithNothingSent) {
    Station a(folder / "a");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    sync(a);
    fs::create_directories(folder / "backup");
    fs::permissions(folder / "backup", fs::perms::owner_all);
    const std::string copy =
        "VACUUM INTO '" + (folder / "backup" / HISTORY_FILE_NAME).string() + "'";
    ASSERT_EQ(sqlite3_exec(a.db.handle(), copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    a.read({check(3, 5, 9, 40)});
    sync(a);
    const ChainHead synced = head_of(a);
    const long records = server_count("SELECT count(*) FROM station_records");
    const long events = server_count("SELECT count(*) FROM events");

    Station restored(folder / "backup");
    ASSERT_EQ(restored.id(), a.id());
    SyncCounts counts;
    std::string why = failed_sync(restored, counts);
    EXPECT_TRUE(counts.differs);
    EXPECT_NE(why.find("this history's chain is shorter than the server's copy (it ends before "
                       "seq " +
                       std::to_string(head_of(restored).seq + 1)),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("restored backup"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    // New rows on the backup take the places of the ones it lost.
    restored.read({check(4, 6, 8, -10)});
    why = failed_sync(restored, counts);
    EXPECT_TRUE(counts.differs);
    EXPECT_NE(why.find("differs from the server's copy at seq "), std::string::npos) << why;
    EXPECT_NE(why.find("nothing was sent"), std::string::npos) << why;
    EXPECT_EQ(counts.recordsSent + counts.events, 0);
    EXPECT_EQ(server_count("SELECT count(*) FROM station_records"), records);
    EXPECT_EQ(server_count("SELECT count(*) FROM events"), events);

    // The history as synced, its last event rewritten and its link made
    // again (its own chain walks clean): the place and both links.
    const std::string before = synced.hash;
    rewrite_last_event(a);
    const ChainHead rewritten = head_of(a);
    why = failed_sync(a, counts);
    EXPECT_TRUE(counts.differs);
    EXPECT_NE(why.find("at seq " + std::to_string(rewritten.seq) + " (here " + rewritten.hash +
                       ", on the server " + before + ")"),
              std::string::npos)
        << why;
    EXPECT_EQ(server_count("SELECT count(*) FROM events"), events);
}

// Many stretches compared at once, one of them different deep inside.
TEST_F(Sync, TheComparisonFindsTheFirstDifferenceAmongManyRows) {
    Station a(folder / "a");
    std::vector<RecordFields> memory;
    for (int i = 0; i < 5000; ++i) {
        memory.push_back(check(static_cast<std::uint8_t>(i % 200), 1 + i / 1440, i % 60,
                               static_cast<std::int16_t>(i % 90)));
        memory.back().hour = static_cast<std::uint8_t>(i / 60 % 24);
    }
    a.read(memory);
    EXPECT_EQ(sync(a).recordsSent, 5000);
    EXPECT_EQ(sent(sync(a)), std::make_tuple(0L, 0L, 0L));
    // A record in the second stretch changed in place, its link kept.
    ASSERT_EQ(sqlite3_exec(a.db.handle(),
                           "DROP TRIGGER records_never_changed;"
                           "UPDATE records SET difference = difference + 1 WHERE seq = 4500",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    SyncCounts counts;
    const std::string why = failed_sync(a, counts);
    EXPECT_TRUE(counts.differs);
    EXPECT_NE(why.find("at seq 4500 "), std::string::npos) << why;
}

// One station's transaction left open over a record another station sends
// holds that sync back by the lock timeout at most: it ends with its line,
// and the next sync sends it.
TEST_F(Sync, AnotherStationsOpenTransactionHoldsASyncBackByTheLockTimeoutAtMost) {
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    b.read({check(9, 9, 9, 9)});
    sync(b);
    a.read({check(1, 4, 10, 20)});
    // b takes the record a is about to send, and keeps its transaction.
    std::vector<std::string> row;
    {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(a.db.handle(),
                               "SELECT date, hour, minute, irt_version, serial,"
                               " target_tenths, blackbody_tenths, difference_tenths,"
                               " occurrence, target, blackbody, difference, stamp FROM records",
                               -1, &st, nullptr),
            SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        for (int i = 0; i < 13; ++i) {
            row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
        sqlite3_finalize(st);
    }
    row.push_back(b.id());
    PGconn* station = connect_as("kxstation2", database);
    ASSERT_EQ(as_station(station, "BEGIN"), "");
    ASSERT_EQ(as_station(station,
                         "INSERT INTO records(date, hour, minute, irt_version, serial,"
                         " target_tenths, blackbody_tenths, difference_tenths, occurrence,"
                         " target, blackbody, difference, stamp, first_station) VALUES($1, $2,"
                         " $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::uuid)",
                         row),
              "");
    const auto start = std::chrono::steady_clock::now();
    SyncCounts counts;
    const std::string why = failed_sync(a, counts);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(why.find("lock timeout"), std::string::npos) << why;
    EXPECT_FALSE(counts.differs);
    // What the operator waits for: the lock timeout, not the statement's.
    EXPECT_LT(waited, std::chrono::milliseconds(STATION_LOCK_TIMEOUT_MS + 15000));
    EXPECT_LT(STATION_LOCK_TIMEOUT_MS, STATION_STATEMENT_TIMEOUT_MS);
    as_station(station, "ROLLBACK");
    PQfinish(station);
    EXPECT_EQ(sync(a).recordsSent, 1);
}

// A server of the schema before logins were bound (its stations all
// through one role, its rows unchecked) brought up to date: what it held
// stays and walks clean; the administrator binds each login to its station
// (its id as the station's history keeps it), an existing station is not
// taken by an unbound login, and each goes on sending.
TEST_F(Sync, AServerFromBeforeLoginsIsBroughtUpToDateAndItsStationsGoOn) {
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    b.read({check(2, 4, 11, 5), check(3, 5, 9, 40)});
    sync(a);
    sync(b);
    back_to_schema_4();
    const long before = server_count("SELECT count(*) FROM station_records");

    std::string done;
    std::string error;
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation", a.id()}}, done, error)) << error;
    EXPECT_EQ(server_count("SELECT max(version) FROM kx_schema"), SERVER_SCHEMA_VERSION);
    EXPECT_EQ(server_count("SELECT count(*) FROM station_records"), before);
    a.read({check(4, 6, 8, -10)});
    EXPECT_EQ(sync(a).recordsSent, 1);
    // b's login added without its id: b's rows there are not its to take.
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation2", ""}}, done, error)) << error;
    b.read({check(5, 7, 1, 0)});
    SyncCounts counts;
    const std::string why = failed_sync(b, counts);
    EXPECT_NE(why.find("has rows on the server from before its login was bound: the lab's "
                       "administrator binds it with kx2740 history server-init --add-station "
                       "kxstation2 --station-id " +
                       b.id()),
              std::string::npos)
        << why;
    ASSERT_TRUE(server_init(adminSetting, {{"kxstation2", b.id()}}, done, error)) << error;
    EXPECT_EQ(sync(b).recordsSent, 1);
    AnswerConnection server;
    ASSERT_TRUE(server.open(setting, error)) << error;
    std::vector<std::pair<::Station, ChainCheck>> checks;
    std::vector<ChainHead> heads;
    ASSERT_TRUE(server_verify(server.get(), checks, error, &heads)) << error;
    ASSERT_EQ(checks.size(), 2u);
    ASSERT_EQ(heads.size(), 2u);
    // Each station's copy walks clean and ends where the station's own
    // history does.
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& [s, c] = checks[i];
        EXPECT_TRUE(c.intact) << s.id << ": " << c.where << " " << c.why;
        const ChainHead own = head_of(s.id == a.id() ? a : b);
        EXPECT_EQ(heads[i].seq, own.seq);
        EXPECT_EQ(heads[i].hash, own.hash);
    }
    // Old rights taken away: nothing temporary, nothing new.
    PGconn* station = connect_as("kxstation", database);
    EXPECT_NE(
        as_station(station, "CREATE TEMPORARY TABLE mine(x integer)").find("permission denied"),
        std::string::npos);
    PQfinish(station);
}

// The lab's administrator as the README has it: an ordinary role that owns
// the database, held by the same row-level security as the stations (it
// binds a station's row through the binding alone). Everything a station
// does goes as with a superuser's server.
TEST_F(Uninitialised, AnAdministratorWhoIsNoSuperuserSetsUpTheServerAndIsHeldToo) {
    exec(admin, "DROP DATABASE " + database + " WITH (FORCE)");
    exec(admin, "CREATE DATABASE " + database + " OWNER kxowner");
    Station a(folder / "a");
    Station b(folder / "b", "kxstation2");
    a.read({check(1, 4, 10, 20), check(2, 4, 11, 5)});
    b.read({check(2, 4, 11, 5), check(3, 5, 9, 40)});
    std::string done;
    std::string error;
    ASSERT_TRUE(
        server_init(setting_for("kxowner"), {{"kxstation", ""}, {"kxstation2", ""}}, done, error))
        << error;
    EXPECT_EQ(sent(sync(a)), std::make_tuple(2L, 0L, a.count("events")));
    EXPECT_EQ(sent(sync(b)), std::make_tuple(1L, 1L, b.count("events")));
    a.read({check(4, 6, 8, -10)});
    EXPECT_EQ(sync(a).recordsSent, 1);
    Station second(folder / "second");
    second.read({check(5, 7, 1, 0)});
    SyncCounts counts;
    EXPECT_NE(failed_sync(second, counts).find("not this one"), std::string::npos);
    // The owner adds no row of a station's itself.
    PGconn* owner = connect_as("kxowner", database);
    EXPECT_NE(as_station(owner,
                         "INSERT INTO reads VALUES($1::uuid, 99, '2024-03-04T09:00:00Z',"
                         " NULL, 2, 'C', 'forged')",
                         {a.id()})
                  .find("violates row-level security policy"),
              std::string::npos);
    PQfinish(owner);
    ASSERT_TRUE(server_init(setting_for("kxowner"), {}, done, error)) << error;
    AnswerConnection server;
    ASSERT_TRUE(server.open(setting, error)) << error;
    std::vector<std::pair<::Station, ChainCheck>> checks;
    ASSERT_TRUE(server_verify(server.get(), checks, error)) << error;
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& [s, c] : checks) {
        EXPECT_TRUE(c.intact) << s.id << ": " << c.where << " " << c.why;
    }
}

} // namespace
