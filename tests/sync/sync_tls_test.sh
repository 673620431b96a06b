#!/bin/bash
# A station over TLS as the README sets it up (sslmode=verify-full, the
# lab's certificate authority in sslrootcert), against the private cluster
# of pg_server.sh started with "tls": the sync goes through; a server whose
# certificate is for another name than the one asked for is refused, status
# 8, and nothing is sent.
set -euo pipefail
kx="$1"
top="$(cat "$2")"
port="$(cat "$top/port")"
unset PGSERVICEFILE PGPASSWORD PGSSLMODE PGSSLROOTCERT
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
work="$(mktemp -d /tmp/kx-sync-tls.XXXXXX)"
export PGPASSFILE="$top/pgpass"
db="kx_tls_$$"
admin() { /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h "$top/server/socket" -p "$port" -U kxadmin "$@"; }
cleanup() {
  admin -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
station() {
  XDG_DATA_HOME="$work/a" XDG_CONFIG_HOME="$work/a-config" "$kx" --demo "$@"
}
admin -d postgres -c "CREATE DATABASE $db" >/dev/null
station --quiet history server-init --service "host=$top/server/socket port=$port dbname=$db user=kxadmin" \
  --add-station kxstation >/dev/null
station --quiet read --history >/dev/null

# The lab's name for the server and its certificate authority.
station --quiet config server.service \
  "host=localhost port=$port dbname=$db user=kxstation sslmode=verify-full sslrootcert=$top/ca.crt"
out="$(station history sync)" || fail "the sync over TLS ended with $?"
case "$out" in "40 records and "*" sent, 0 already there") ;; *) fail "the sync over TLS: $out" ;; esac
[ "$(admin -d "$db" -At -c "SELECT count(*) FROM records")" = 40 ] || fail "the records did not arrive"

# The same server reached under a name its certificate does not carry.
station --quiet read --history >/dev/null
station --quiet config server.service \
  "host=lab.example hostaddr=127.0.0.1 port=$port dbname=$db user=kxstation sslmode=verify-full sslrootcert=$top/ca.crt"
status=0
err="$(station history sync 2>&1)" || status=$?
[ "$status" = 8 ] || fail "a certificate for another name: the sync ended with $status: $err"
case "$err" in *"cannot reach the server"*"lab.example"*) ;; *) fail "not said why: $err" ;; esac
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "more than one line: $err"
# And a certificate authority that is not the lab's.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=another CA" \
  -keyout "$work/other.key" -out "$work/other.crt" >/dev/null 2>&1
station --quiet config server.service \
  "host=localhost port=$port dbname=$db user=kxstation sslmode=verify-full sslrootcert=$work/other.crt"
status=0
err="$(station history sync 2>&1)" || status=$?
[ "$status" = 8 ] || fail "a certificate from another authority: the sync ended with $status: $err"
[ "$(admin -d "$db" -At -c "SELECT count(*) FROM events WHERE kind = 'read'")" = 1 ] ||
  fail "a refused server was sent something"
echo "sync over TLS: ok"
