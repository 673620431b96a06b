// Small helpers over libpq that the sync and the answers from the server
// share (private to sync/).
#pragma once

// Private to sync/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_SYNC) && !defined(KX_WHITE_BOX)
#error "sync/server_pq.h is private to sync/"
#endif

#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <string>
#include <vector>

// A result that clears itself.
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One line for the server's error: the first line of its message, without
// "ERROR:"; a statement the server cancelled for taking too long says so.
inline std::string pq_error(PGconn* conn, const PGresult* result = nullptr) {
    if (result != nullptr) {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (state != nullptr && std::strcmp(state, "57014") == 0) {
            return "the server did not finish a statement within the statement timeout "
                   "(statement_timeout)";
        }
        if (state != nullptr && std::strcmp(state, "55P03") == 0) {
            return "another session (another station's sync) held what this one needed for "
                   "longer than the lock timeout (lock_timeout): the next sync sends it";
        }
    }
    std::string why = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    if (const auto end = why.find('\n'); end != std::string::npos) {
        why.erase(end);
    }
    if (why.rfind("ERROR:  ", 0) == 0) {
        why.erase(0, 8);
    }
    return why.empty() ? "the server did not answer" : why;
}

inline bool pq_ok(const PGresult* r) {
    const ExecStatusType status = PQresultStatus(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A statement without parameters; false with `error` on a failure.
inline bool run(PGconn* conn, const char* sql, std::string& error) {
    PgResult r(PQexec(conn, sql), PQclear);
    if (!pq_ok(r.get())) {
        error = pq_error(conn, r.get());
        return false;
    }
    return true;
}

// A statement with text parameters (nullptr: NULL); its result, or nullptr
// with `error`.
inline PgResult run_params(PGconn* conn, const std::string& sql,
                           const std::vector<const char*>& params, std::string& error) {
    PgResult r(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                            params.data(), nullptr, nullptr, 0),
               PQclear);
    if (!pq_ok(r.get())) {
        error = pq_error(conn, r.get());
        return PgResult(nullptr, PQclear);
    }
    return r;
}
