#!/bin/bash
# A private PostgreSQL cluster for the sync tests: pg_server.sh start|stop STATE
#
# start: initdb into a new folder under /tmp, the server listening on a Unix
# socket in that folder only (no TCP), password (SCRAM) authentication for
# every connection; two roles, kxadmin (superuser) and kxstation (what a
# station logs in as), their passwords in a password file of the tests'
# (mode 0600) and nowhere else. STATE receives the folder's name; the tests
# find in it socket/ (the host), pgpass and the roles' names.
# PostgreSQL refuses to run as root: as root the server's own folder is the
# postgres account's (Debian's package makes it) and its programs run
# under runuser.
# stop: stops the server and removes the folder.
set -euo pipefail

action="$1"
state="$2"
bin=/usr/lib/postgresql/15/bin

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$action" in
start)
  umask 077
  top="$(mktemp -d /tmp/kx2740-pg.XXXXXX)"
  mkdir "$top/server"
  if [ "$(id -u)" -eq 0 ]; then
    # The server may pass through the top folder, not list it.
    chmod 0711 "$top"
    chown postgres: "$top/server"
  fi
  # Random passwords, in files only.
  admin_pw="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  station_pw="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  printf '%s\n' "$admin_pw" >"$top/server/admin.pw"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$top/server/admin.pw"
  as_server "$bin/initdb" --no-sync -D "$top/server/data" -U kxadmin -A scram-sha-256 \
    --pwfile="$top/server/admin.pw" >"$top/initdb.log" 2>&1 || { cat "$top/initdb.log"; exit 1; }
  rm -f "$top/server/admin.pw"
  as_server mkdir "$top/server/socket"
  cat >>"$top/server/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$top/server/socket'
unix_socket_permissions = 0700
fsync = off
max_connections = 40
CONF
  as_server "$bin/pg_ctl" -D "$top/server/data" -l "$top/server/log" -w -t 60 start >/dev/null \
    || { cat "$top/server/log" 2>/dev/null; exit 1; }
  printf '%s:5432:*:kxadmin:%s\n%s:5432:*:kxstation:%s\n' "$top/server/socket" "$admin_pw" \
    "$top/server/socket" "$station_pw" >"$top/pgpass"
  chmod 0600 "$top/pgpass"
  # The station's role, made with PostgreSQL's own means; its password
  # reaches the server as SQL on the psql's standard input, never on a
  # command line.
  printf "CREATE ROLE kxstation LOGIN PASSWORD '%s';\n" "$station_pw" |
    PGPASSFILE="$top/pgpass" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$top/server/socket" \
      -U kxadmin -d postgres >/dev/null
  printf '%s\n' "$top" >"$state"
  ;;
stop)
  top="$(cat "$state" 2>/dev/null || true)"
  case "$top" in
  /tmp/kx2740-pg.*) ;;
  *) exit 0 ;;
  esac
  as_server "$bin/pg_ctl" -D "$top/server/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$top"
  rm -f "$state"
  ;;
*)
  echo "usage: pg_server.sh start|stop STATE" >&2
  exit 1
  ;;
esac
