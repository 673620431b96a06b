#!/bin/bash
# kx2740 history sync as a user runs it, against the private server of
# pg_server.sh: two stations read the same demo meter and sync; the second
# finds every record there; a sync with nothing new sends nothing; a
# password in the setting and a password file others can read are refused
# with their status; no password is on a command line or in the
# environment of the program.
set -euo pipefail
kx="$1"
top="$(cat "$2")"
unset PGSERVICEFILE PGPASSWORD
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
work="$(mktemp -d /tmp/kx-sync-tool.XXXXXX)"
# A copy of the password file of its own: its mode is changed below, while
# the other tests use the fixture's.
cp "$top/pgpass" "$work/pgpass"
chmod 0600 "$work/pgpass"
export PGPASSFILE="$work/pgpass"
db="kx_tool_$$"
admin() { PGPASSFILE="$top/pgpass" /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h "$top/server/socket" -U kxadmin "$@"; }
cleanup() {
  admin -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
admin -d postgres -c "CREATE DATABASE $db" >/dev/null
server="host=$top/server/socket dbname=$db user=kxstation"
server_b="host=$top/server/socket dbname=$db user=kxstation2"
fail() { echo "FAIL: $*" >&2; exit 1; }
# While a command runs, its command line and environment hold no password.
no_password_in_proc() { # no_password_in_proc PID
  local pid="$1" pw
  for pw in $(cut -d: -f5 "$PGPASSFILE"); do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      if [ -r "/proc/$pid/cmdline" ]; then
        if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$pw" ||
          tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qF -- "$pw"; then
          fail "the password shows in /proc/$pid"
        fi
      fi
      sleep 0.02
    done
  done
}

station() { # station NAME ARGS...: kx2740 with that station's data folder
  local name="$1"
  shift
  XDG_DATA_HOME="$work/$name" XDG_CONFIG_HOME="$work/$name-config" "$kx" --demo "$@"
}
expect_line() { # expect_line TEXT COMMAND...: stdout is exactly TEXT, status 0
  local text="$1" out
  shift
  out="$("$@")" || fail "$* ended with $?"
  [ "$out" = "$text" ] || fail "$*: '$out', not '$text'"
}

for s in a b; do
  station "$s" --quiet read --history >/dev/null
done
station a --quiet config server.service "$server"
station b --quiet config server.service "$server_b"
# Before the administrator's server-init a station makes nothing: status 8,
# one line that names it.
status=0
err="$(station a history sync 2>&1)" || status=$?
[ "$status" = 8 ] || fail "a sync before server-init ended with $status: $err"
case "$err" in *"kx2740 history server-init"*) ;; *) fail "server-init not named: $err" ;; esac
# The administrator's, through a connection of the admin role's.
admin_service="host=$top/server/socket dbname=$db user=kxadmin"
station a history server-init --service "$admin_service" --add-station kxstation >"$work/init.out" &
pid=$!
no_password_in_proc "$pid"
wait "$pid" || fail "server-init ended with $?"
case "$(cat "$work/init.out")" in
"the server's schema is at version "[0-9]*"; kxstation may add its own station's records (the station that syncs through it first) and read every station's, never change or remove them") ;;
*) fail "server-init said: $(cat "$work/init.out")" ;;
esac
station a --quiet history server-init --service "$admin_service" --add-station kxstation2 >/dev/null
status=0
err="$(station a history server-init --service "$admin_service" --add-station nobody 2>&1)" || status=$?
[ "$status" = 8 ] || fail "server-init for no role ended with $status: $err"
case "$err" in *"there is no role 'nobody'"*) ;; *) fail "$err" ;; esac
# Each station's events: the file made, its 4 thermometers added, its read and
# its setting.
expect_line "40 records and 7 events sent, 0 already there" station a history sync
expect_line "0 records and 7 events sent, 40 already there" station b history sync
expect_line "0 records and 0 events sent, 0 already there" station a history sync
expect_line "0 records and 0 events sent, 0 already there" station b history sync
[ "$(admin -d "$db" -At -c 'SELECT count(*), count(DISTINCT first_station) FROM records')" = "40|1" ] ||
  fail "the server does not hold the 40 records once"
[ "$(admin -d "$db" -At -c 'SELECT count(*) FROM station_records')" = "80" ] ||
  fail "the server does not hold both stations' verdicts"

# Across stations, from the server: the summary counts each record once,
# records gives each station's copy, every line names its station.
out="$(station a history --all-stations summary -f csv)" || fail "summary --all-stations ended with $?"
[ "$(printf '%s\n' "$out" | head -n 1)" = "station,station_id,serial,checks,first,last,last_difference,limit,worst_difference,passed,conditional,failed,verdict" ] ||
  fail "summary --all-stations heading: $(printf '%s\n' "$out" | head -n 1)"
[ "$(printf '%s\n' "$out" | tail -n +2 | awk -F, '{ n += $4 } END { print n }')" = 40 ] ||
  fail "summary --all-stations does not count the 40 records once: $out"
out="$(station b history --all-stations records -f csv)" || fail "records --all-stations ended with $?"
[ "$(printf '%s\n' "$out" | tail -n +2 | wc -l)" = 80 ] || fail "records --all-stations: not 80 copies"
[ "$(printf '%s\n' "$out" | tail -n +2 | cut -d, -f2 | sort -u | wc -l)" = 2 ] ||
  fail "records --all-stations: not the two stations"
[ "$(station a history --all-stations audit -f json | grep -c '"station_id":')" = 14 ] ||
  fail "audit --all-stations: not the 14 events"
out="$(station a history --all-stations verify)" || fail "verify --all-stations ended with $?"
[ "$(printf '%s\n' "$out" | grep -c ': 40 records and 7 events, chain intact, head 47:[0-9a-f]\{64\}$')" = 2 ] ||
  fail "verify --all-stations: $out"
# A certificate over every station: each check once, numbered by the
# station that issues it, its number carrying that station's short id.
serial="$(station a history -f csv | sed -n 2p | cut -d, -f1)"
for kv in "lab.name=North Lab" "lab.address=1 Main Street" "reference.id=BB-7"; do
  station b --quiet config "${kv%%=*}" "${kv#*=}" || fail "config ${kv%%=*} on station b"
done
err="$(station b history --all-stations certificate --serial "$serial" -o "$work/c.pdf" 2>&1)" ||
  fail "certificate --all-stations: $err"
case "$err" in
  *"certificate "[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]"-000001, 10 checks"*) ;;
  *) fail "certificate --all-stations: $err" ;;
esac
[ "$(station b history audit -f csv | tail -n 1 | grep -c '""all_stations"":true')" = 1 ] ||
  fail "the certificate's event does not say it is over every station"
# One copy changed on the server (the owner setting its triggers aside):
# status 7, naming the station and the record.
admin -d "$db" -c "ALTER TABLE station_records DISABLE TRIGGER station_records_stays" \
  -c "UPDATE station_records SET verdict_program = 1 WHERE record = 5 AND station = (SELECT min(station::text) FROM stations)::uuid" \
  -c "ALTER TABLE station_records ENABLE TRIGGER station_records_stays" >/dev/null
status=0
out="$(station a history --all-stations verify)" || status=$?
[ "$status" = 7 ] || fail "a changed copy: verify --all-stations ended with $status: $out"
first="$(admin -d "$db" -At -c 'SELECT min(station::text) FROM stations')"
printf '%s\n' "$out" | grep -q "($first): record 5 does not match: its content does not match its link" ||
  fail "the changed copy is not named: $out"
[ "$(printf '%s\n' "$out" | grep -c 'chain intact, head ')" = 1 ] || fail "the other station: $out"
# Options it does not go with; no server set.
status=0
err="$(station a history --all-stations reads 2>&1)" || status=$?
[ "$status" = 1 ] || fail "reads --all-stations ended with $status"
status=0
err="$(XDG_DATA_HOME="$work/c" XDG_CONFIG_HOME="$work/c-config" "$kx" --demo history --all-stations 2>&1)" || status=$?
[ "$status" = 8 ] || fail "--all-stations without a server ended with $status: $err"
case "$err" in *"no server is set"*) ;; *) fail "$err" ;; esac

# A password in the setting: a usage error, and the setting stays.
status=0
err="$(station a config server.service "$server password=hunter2" 2>&1)" || status=$?
[ "$status" = 1 ] || fail "a password in the setting ended with $status"
case "$err" in *"a password is never kept"*) ;; *) fail "no reason given: $err" ;; esac
case "$err" in *hunter2*) fail "the password is repeated: $err" ;; esac
[ "$(station a config server.service)" = "$server" ] || fail "the setting changed"

# A password file others can read: status 8 and one line naming it.
chmod 0644 "$PGPASSFILE"
status=0
err="$(station a history sync 2>&1)" || status=$?
chmod 0600 "$PGPASSFILE"
[ "$status" = 8 ] || fail "a readable password file ended with $status"
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "more than one line: $err"
case "$err" in *"$PGPASSFILE can be read or written by others (mode 0644)"*) ;; *) fail "$err" ;; esac

# The server gone: status 8, and the next sync sends what came since.
station a --quiet read --history >/dev/null
status=0
err="$(PGPASSFILE="$work/none" station a config server.service "host=$work/no-server dbname=x" 2>&1 &&
  station a history sync 2>&1)" || status=$?
[ "$status" = 8 ] || fail "no server ended with $status: $err"
case "$err" in *"cannot reach the server"*) ;; *) fail "$err" ;; esac
station a --quiet config server.service "$server"
# The second read (its records all kept) and the two setting changes.
expect_line "0 records and 3 events sent, 0 already there" station a history sync

# While a sync runs, its command line and environment hold no password.
station a --quiet read --history >/dev/null
station a history sync >/dev/null &
pid=$!
no_password_in_proc "$pid"
wait "$pid" || fail "the sync alongside ended with $?"

# A history restored from a backup: status 7, one line naming the place
# and both links and what to do, nothing sent; the history as synced goes on.
cp -a "$work/a" "$work/a.backup"
station a --quiet read --history >/dev/null
station a --quiet history sync >/dev/null
events="$(admin -d "$db" -At -c 'SELECT count(*) FROM events')"
mv "$work/a" "$work/a.synced"
mv "$work/a.backup" "$work/a"
station a --quiet read --history >/dev/null
status=0
err="$(station a history sync 2>&1)" || status=$?
[ "$status" = 7 ] || fail "a restored backup: the sync ended with $status: $err"
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "more than one line: $err"
case "$err" in *"differs from the server's copy at seq "*"(here "*", on the server "*"); nothing was sent"*"restored backup"*) ;; *) fail "$err" ;; esac
[ "$(admin -d "$db" -At -c 'SELECT count(*) FROM events')" = "$events" ] || fail "the backup sent events"
rm -rf "$work/a"
mv "$work/a.synced" "$work/a"
expect_line "0 records and 0 events sent, 0 already there" station a history sync

# What is due across stations: both stations' registers on the server, each
# entry once; the thermometer b moved to another ward shows b's entry, the
# others as the local due lists them.
serial="$(station a thermometers -f csv | sed -n 3p | cut -d, -f1)"
station b --quiet thermometers set "$serial" --location "ward B"
station b --quiet history sync
entries="$(admin -d "$db" -At -c 'SELECT count(*), count(DISTINCT station) FROM thermometers')"
[ "$entries" = "9|2" ] || fail "the server's register entries: $entries"
station b --quiet history sync
[ "$(admin -d "$db" -At -c 'SELECT count(*) FROM thermometers')" = 9 ] ||
  fail "a repeated sync added register entries"
status=0
out="$(KX2740_TODAY=2099-01-01 station a due --all-stations -f csv)" || status=$?
[ "$status" = 9 ] || fail "due --all-stations ended with $status: $out"
[ "$(printf '%s\n' "$out" | head -n 1)" = "station,station_id,serial,model,location,owner,interval,status,note,last_check,last_verdict,next_due,due" ] ||
  fail "due --all-stations heading: $(printf '%s\n' "$out" | head -n 1)"
b_id="$(admin -d "$db" -At -c "SELECT station FROM thermometers WHERE location = 'ward B'")"
[ "$(printf '%s\n' "$out" | grep -c ",$b_id,$serial,,ward B,")" = 1 ] ||
  fail "due --all-stations: not b's entry of $serial: $out"
local_due="$(KX2740_TODAY=2099-01-01 station a due -f csv || true)"
[ "$(printf '%s\n' "$out" | tail -n +2 | cut -d, -f3- | grep -v "^$serial,")" = \
  "$(printf '%s\n' "$local_due" | tail -n +2 | grep -v "^$serial,")" ] ||
  fail "due --all-stations differs from a's own due: $out / $local_due"
[ "$(printf '%s\n' "$out" | tail -n +2 | wc -l)" = 4 ] || fail "due --all-stations: not 4 lines: $out"
# This station's own meter, its calibration expired, first with this station.
station a --quiet config reference.due 2098-12-31
a_id="$(admin -d "$db" -At -c "SELECT station FROM stations WHERE station <> '$b_id'")"
out="$(KX2740_TODAY=2099-01-01 station a due --all-stations -f csv || true)"
printf '%s\n' "$out" | sed -n 2p | grep -q "^[^,]*,$a_id,meter," ||
  fail "due --all-stations: not a's meter first: $out"

# Texts from the server reach no terminal raw, whatever a station or an
# administrator put there: with the server's own checks and triggers out of
# the way, a model with an escape sequence and a line break is shown
# escaped in the table, one line a row; a serial that is not 16
# hexadecimal digits refuses the answer (status 8), named escaped.
admin -d "$db" >/dev/null <<'SQL'
DO $$ DECLARE c record; BEGIN
  FOR c IN SELECT conrelid::regclass AS t, conname FROM pg_constraint
           WHERE contype = 'c' AND conrelid IN ('thermometers'::regclass, 'events'::regclass) LOOP
    EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', c.t, c.conname);
  END LOOP;
END $$;
ALTER TABLE thermometers DISABLE TRIGGER USER;
ALTER TABLE events DISABLE TRIGGER USER;
UPDATE thermometers SET model = E'M\x1b[31mRED\nnext' WHERE location = 'ward B';
UPDATE events SET account = E'ev\x1b]0;title\x07il' WHERE event = 1;
SQL
table="$(KX2740_TODAY=2099-01-01 station a due --all-stations -f table || true)"
printf '%s' "$table" | grep -q $'\x1b' && fail "due --all-stations printed ESC raw: $table"
printf '%s\n' "$table" | grep -qF 'M\x1b[31mRED\nnext' || fail "the model is not shown escaped: $table"
[ "$(printf '%s\n' "$table" | wc -l)" = 6 ] || fail "due --all-stations: rows split: $table"
audit="$(station a history audit --all-stations -f table)"
printf '%s' "$audit" | grep -q $'[\x1b\x07]' && fail "history audit --all-stations printed raw: $audit"
printf '%s\n' "$audit" | grep -qF 'ev\x1b]0;title\x07il' || fail "the account is not shown escaped"
json="$(station a history audit --all-stations -f json)"
printf '%s\n' "$json" | grep -qF '"account":"ev\u001b]0;title\u0007il"' || fail "audit JSON: $json"
admin -d "$db" -c "UPDATE thermometers SET serial = E'AB\x1b[2J' WHERE location = 'ward B'" >/dev/null
status=0
err="$(KX2740_TODAY=2099-01-01 station a due --all-stations 2>&1)" || status=$?
[ "$status" = 8 ] || fail "a bad serial from the server ended with $status: $err"
case "$err" in *"a serial that is not 16 hexadecimal digits ('AB\x1b[2J', station "*) ;; *) fail "$err" ;; esac
printf '%s' "$err" | grep -q $'\x1b' && fail "the refusal printed ESC raw: $err"
echo "sync tool: ok"
