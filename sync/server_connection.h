// The connection to the lab's PostgreSQL server, through libpq and libpq's
// own means only. The setting `server.service` names a connection service
// (a section of ~/.pg_service.conf, PGSERVICEFILE or the system's
// pg_service.conf) or is a libpq connection string or URI; TLS (sslmode,
// sslrootcert, ...) is as libpq reads it there.
//
// A password is never ours to keep: it comes from libpq's password file
// (~/.pgpass, PGPASSFILE or the service's passfile) or another means of the
// server's (a certificate, peer), or a service file only its owner reads.
// A setting that holds one (password=,
// sslpassword=, a URI with user:password@) is refused, and so is PGPASSWORD
// in the environment, since a process's environment and command line are
// readable in /proc. Before connecting, the password file and the service
// file are opened by descriptor and refused unless they are the user's own
// and nobody else can read (the password file, a service file that holds a
// password) or write (either) them.
#pragma once

#include <string>

struct pg_conn;
using PGconn = pg_conn;

// The setting's key in the history's settings.
inline constexpr const char* SERVER_SETTING = "server.service";

// Empty when `value` may be kept as the server setting, else the fault
// ("server.service: a password is never kept in the settings; ...").
// An empty value means no server.
std::string server_setting_problem(const std::string& value);

// Connects; nullptr with `error` (one line) on a failure. The caller owns
// the connection (PQfinish).
PGconn* connect_to_server(const std::string& setting, std::string& error);
