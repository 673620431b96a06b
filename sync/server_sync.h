// Sending a station's history to the lab's server: offline first, the
// station keeps its own file, and a sync sends what the server does not
// have yet. The server keeps each record once by the content key the local
// history uses (a record two stations kept is one record there, with each
// station's verdict beside it), each station's reads, events and
// refinements by (station, its own number), and each station's identity: a
// random id made once and kept in the local history, and its host name.
//
// What the server has of a station is asked of the server (the highest
// record, event, refinement and read it holds from that station), so a
// sync needs no mark of its own in the local file. Each batch is one
// transaction, sent through prepared statements in libpq's pipeline mode;
// every insert is ON CONFLICT DO NOTHING on its key, so a sync repeated,
// interrupted or run twice at once sends nothing twice. The server's
// schema is made on the first sync, with its version and steps as the
// local file's, and its triggers refuse UPDATE, DELETE and TRUNCATE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct pg_conn;
using PGconn = pg_conn;

inline constexpr int SERVER_SCHEMA_VERSION = 1;

// This station's id (a random UUID) in the history's settings table, made
// there on the first call; false with `error` when it cannot be.
bool station_id(sqlite3* history, std::string& id, std::string& error);

struct SyncCounts {
    long recordsSent = 0;  // records new to the server
    long recordsThere = 0; // records of ours the server had from another station
    long events = 0;
    long reads = 0;
};

struct SyncOptions {
    long batch = 2000; // rows of one kind in one transaction
    // Called after each batch is committed (tests break the connection here).
    std::function<void(const SyncCounts&)> afterBatch;
};

// Brings the server's schema up to date (idempotent).
bool make_server_schema(PGconn* conn, std::string& error);

// Sends what the server lacks of this station's history. `counts` holds
// what was sent up to a failure too (those batches are kept there).
bool sync_history(sqlite3* history, PGconn* conn, SyncCounts& counts, std::string& error,
                  const SyncOptions& options = {});

// The setting, the connection and the sync in one (what kx2740 history
// sync and the window's worker run): false with one line in `error`.
bool sync_with_server(sqlite3* history, const std::string& setting, SyncCounts& counts,
                      std::string& error);

// "12 records and 30 events sent, 40 already there"
std::string sync_summary(const SyncCounts& counts);

// Has the history's writer (history_recorder.h) sync after each read it
// kept, when a server is set: its line is "" or "History sync: <why>"
// (told in the window's status field; the next read's sync sends it again).
void sync_after_each_read();
