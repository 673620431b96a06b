#!/bin/bash
# A private PostgreSQL cluster for the sync tests: pg_server.sh start STATE [tls] | stop STATE
#
# start: initdb into a new folder under /tmp, the server listening on a Unix
# socket in that folder only (no TCP), password (SCRAM) authentication for
# every connection; with "tls" as a third word, also (over TLS only) on
# 127.0.0.1 at a free port, in the file port, with a certificate for
# "localhost" from a throw-away certificate authority made here (ca.crt; its
# key is removed once it has signed). Roles kxadmin (superuser), kxowner
# (an ordinary role, to own a lab's database) and kxstation, kxstation2,
# kxstation3 (what stations log in as), their passwords in a password file
# of the tests' (mode 0600) and nowhere else. STATE receives the folder's name; the tests find in it
# socket/ (the host), port, ca.crt, pgpass and the roles' names.
# PostgreSQL refuses to run as root: as root the server's own folder is the
# postgres account's (Debian's package makes it) and its programs run
# under runuser.
# stop: stops the server and removes the folder.
# The port (5432 without TLS) is also the socket's.
set -euo pipefail

action="$1"
state="$2"
tls="${3:-}"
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
  pw() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }
  admin_pw="$(pw)"
  printf '%s\n' "$admin_pw" >"$top/server/admin.pw"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$top/server/admin.pw"
  as_server "$bin/initdb" --no-sync -D "$top/server/data" -U kxadmin -A scram-sha-256 \
    --pwfile="$top/server/admin.pw" >"$top/initdb.log" 2>&1 || { cat "$top/initdb.log"; exit 1; }
  rm -f "$top/server/admin.pw"
  as_server mkdir "$top/server/socket"
  port=5432
  settings() {
    cat <<CONF
port = $port
unix_socket_directories = '$top/server/socket'
unix_socket_permissions = 0700
fsync = off
max_connections = 40
CONF
    if [ -z "$tls" ]; then
      echo "listen_addresses = ''"
    else
      cat <<CONF
listen_addresses = '127.0.0.1'
ssl = on
ssl_cert_file = '$top/server/server.crt'
ssl_key_file = '$top/server/server.key'
CONF
    fi
  }
  if [ -n "$tls" ]; then
    # The lab's certificate authority for this run, and the server's
    # certificate for localhost signed by it.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kx2740 test CA" \
      -keyout "$top/ca.key" -out "$top/ca.crt" >"$top/openssl.log" 2>&1 || { cat "$top/openssl.log"; exit 1; }
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$top/server.key" \
      -out "$top/server.csr" >>"$top/openssl.log" 2>&1 || { cat "$top/openssl.log"; exit 1; }
    printf 'subjectAltName=DNS:localhost\n' >"$top/server.ext"
    openssl x509 -req -in "$top/server.csr" -CA "$top/ca.crt" -CAkey "$top/ca.key" \
      -CAcreateserial -days 2 -extfile "$top/server.ext" -out "$top/server.crt" \
      >>"$top/openssl.log" 2>&1 || { cat "$top/openssl.log"; exit 1; }
    rm -f "$top/ca.key" "$top/ca.srl" "$top/server.csr" "$top/server.ext"
    chmod 0644 "$top/ca.crt"
    mv "$top/server.key" "$top/server.crt" "$top/server/"
    [ "$(id -u)" -ne 0 ] || chown postgres: "$top/server/server.key" "$top/server/server.crt"
    # Stations over the network come with TLS or not at all.
    printf 'local all all scram-sha-256\nhostssl all all 127.0.0.1/32 scram-sha-256\n' |
      as_server tee "$top/server/data/pg_hba.conf" >/dev/null
  fi
  started=""
  for _ in 1 2 3 4 5 6 7 8; do
    [ -z "$tls" ] || port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
    settings | as_server tee "$top/server/data/postgresql.auto.conf" >/dev/null
    if as_server "$bin/pg_ctl" -D "$top/server/data" -l "$top/server/log" -w -t 60 start >/dev/null; then
      started=yes
      break
    fi
    [ -n "$tls" ] || break
  done
  [ -n "$started" ] || { cat "$top/server/log" 2>/dev/null; exit 1; }
  printf '%s\n' "$port" >"$top/port"
  {
    printf '%s:%s:*:kxadmin:%s\n' "$top/server/socket" "$port" "$admin_pw"
  } >"$top/pgpass"
  chmod 0600 "$top/pgpass"
  # The stations' roles, made with PostgreSQL's own means; their passwords
  # reach the server as SQL on the psql's standard input, never on a
  # command line.
  for role in kxstation kxstation2 kxstation3 kxowner; do
    station_pw="$(pw)"
    printf '%s:%s:*:%s:%s\nlocalhost:%s:*:%s:%s\n127.0.0.1:%s:*:%s:%s\n' \
      "$top/server/socket" "$port" "$role" "$station_pw" "$port" "$role" "$station_pw" \
      "$port" "$role" "$station_pw" >>"$top/pgpass"
    printf "CREATE ROLE %s LOGIN PASSWORD '%s';\n" "$role" "$station_pw" |
      PGPASSFILE="$top/pgpass" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$top/server/socket" \
        -p "$port" -U kxadmin -d postgres >/dev/null
  done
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
  echo "usage: pg_server.sh start STATE [tls] | stop STATE" >&2
  exit 1
  ;;
esac
