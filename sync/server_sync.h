// Sending a station's history to the lab's server: offline first, the
// station keeps its own file, and a sync sends what the server does not
// have yet. The server keeps each record once by the content key the local
// history uses (a record two stations kept is one record there, with each
// station's verdict beside it), each station's reads, events, refinements
// and register entries by (station, its own number: a register entry's is
// the event of its change), and each station's identity: a random id made
// once and kept in the local history, and its host name.
//
// What the server has of a station is asked of the server (the highest
// record, event, refinement, read and register entry it holds from that
// station), so a sync needs no mark of its own in the local file. Before
// anything is sent, this station's chain on the server is compared with
// the history's (a digest of the links a stretch, row by row only where
// they differ): a difference stops the sync, nothing sent. Records and
// events then go in the chain's order, each batch one transaction, through
// prepared statements in libpq's pipeline mode; every insert is ON
// CONFLICT DO NOTHING on its key (a row the comparison found equal), so a
// sync repeated, interrupted or run twice at once sends nothing twice.
//
// The server's schema is made by the administrator's server-init, with its
// version and steps as the local file's. It trusts no station: each login
// is mapped to one station (bound by its first sync), row-level security
// lets it add its own station's rows only, CHECK constraints bound every
// text, a trigger recomputes each chained row's link from its content and
// the station's link before it, and triggers refuse UPDATE, DELETE and
// TRUNCATE to anyone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;
using PGconn = pg_conn;

inline constexpr int SERVER_SCHEMA_VERSION = 5;
// How long the server may take over one statement of a station's.
inline constexpr long STATION_STATEMENT_TIMEOUT_MS = 30000;
// How long a station's statement waits for a lock another holds (another
// station's open transaction over the same record): past it the sync ends
// with its line, and the next one sends it. So one station's transaction
// holds another's sync back by at most this.
inline constexpr long STATION_LOCK_TIMEOUT_MS = 5000;
// A transaction of ours left open (a sync stopped midway) ends itself.
inline constexpr long STATION_IDLE_TIMEOUT_MS = 60000;

// This station's id (a random UUID) in the history's settings table, made
// there on the first call; false with `error` when it cannot be.
bool station_id(sqlite3* history, std::string& id, std::string& error);
// The id the history keeps, read only ("" when it has none yet).
std::string kept_station_id(sqlite3* history);

struct SyncCounts {
    long recordsSent = 0;  // records new to the server
    long recordsThere = 0; // records of ours the server had from another station
    long events = 0;
    long reads = 0;
    long entries = 0; // versions of register entries
    // The sync stopped before sending: the server's copy of this station's
    // chain is not this history's (a restored backup, a rewritten file).
    bool differs = false;
};

struct SyncOptions {
    long batch = 2000; // rows of one kind in one transaction
    // Called after each batch is committed (tests break the connection here).
    std::function<void(const SyncCounts&)> afterBatch;
    long statementTimeoutMs = STATION_STATEMENT_TIMEOUT_MS;
};

// Brings the server's schema up to date (idempotent). Only the
// administrator's server-init runs it: a station never creates anything.
bool make_server_schema(PGconn* conn, std::string& error);

// A station's login on the server: the role it logs in as, and the
// station's id ("" until its first sync binds it).
struct StationLogin {
    std::string role;
    std::string station;
};

// kx2740 history server-init: through the administrator's connection
// (`adminSetting`, as server.service takes it), the schema made or brought
// up to date under a lock no station may take, and each login (made by the
// administrator with createuser; not a superuser, not the administrator's
// own) mapped to its station and given SELECT and INSERT on the tables,
// its own station's rows only, and nothing else; nobody else may create or
// make temporary tables in the database; tables a station made itself
// become the administrator's. A login already bound stays bound to its
// station. `done` is the line to print.
bool server_init(const std::string& adminSetting, const std::vector<StationLogin>& logins,
                 std::string& done, std::string& error);
bool init_server(PGconn* conn, const std::vector<StationLogin>& logins, std::string& error);

// The server's schema version (0: none); false with `error` when it cannot
// be asked.
bool server_schema_version(PGconn* conn, int& version, std::string& error);
// True when the server's schema is the one this program writes; else one
// line that names server-init (none, older) or says it is newer.
bool require_server_schema(PGconn* conn, std::string& error);

// A station's connection: connect_to_server() with a bound on each
// statement (statement_timeout) and on each wait for a lock (lock_timeout,
// STATION_LOCK_TIMEOUT_MS), so that a server that hangs on a lock or a
// query gives the sync back its failure line.
PGconn* connect_station(const std::string& setting, std::string& error,
                        long statementTimeoutMs = STATION_STATEMENT_TIMEOUT_MS);

// Sends what the server lacks of this station's history. `counts` holds
// what was sent up to a failure too (those batches are kept there).
bool sync_history(sqlite3* history, PGconn* conn, SyncCounts& counts, std::string& error,
                  const SyncOptions& options = {});

// The setting, the connection and the sync in one (what kx2740 history
// sync and the window's worker run): false with one line in `error`.
bool sync_with_server(sqlite3* history, const std::string& setting, SyncCounts& counts,
                      std::string& error, const SyncOptions& options = {});

// "12 records and 30 events sent, 40 already there"
std::string sync_summary(const SyncCounts& counts);

// Has the history's writer (history_recorder.h) sync after each read it
// kept, when a server is set: its line is "" or "History sync: <why>"
// (told in the window's status field; the next read's sync sends it again).
void sync_after_each_read();
