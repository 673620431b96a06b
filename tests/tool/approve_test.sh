#!/bin/bash
# history approve as a signer does it: a throw-away account (made here with
# useradd, its password set with chpasswd, removed at the end) runs kx2740
# on a terminal of its own (script(1) gives it one), so that the password
# is asked on /dev/tty and checked by the system's PAM (the kx2740 service,
# else PAM's "other"). A wrong password is refused and recorded; the right
# one gives the approved edition, whose SHA-256 the approval event holds.
# Needs root (to make the account); skipped otherwise.
set -uo pipefail
kx="$1"
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v script >/dev/null; then
  echo "skipped: needs root, useradd and script"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
user="kxsign$$"
work="$(mktemp -d /tmp/kx2740-approve-XXXXXX)"
cleanup() {
  userdel "$user" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin \
  --comment "Signe Tester" "$user" || fail "useradd"
password="right-horse-$$-battery"
echo "$user:$password" | chpasswd || fail "chpasswd"
chmod 755 "$work"
mkdir -p "$work/home" "$work/bin"
cp "$kx" "$work/bin/kx2740" && chmod 755 "$work/bin/kx2740"
chown "$user" "$work/home"

as_user() { # the account's kx2740, no terminal
  runuser -u "$user" -- env HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    XDG_CONFIG_HOME="$work/home/config" ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$work/bin/kx2740" --demo "$@"
}
on_terminal() { # answer, then kx2740 ARGS on a terminal of its own, typed the answer once asked
  local answer="$1"
  shift
  local command
  printf -v command '%q ' runuser -u "$user" -- env HOME="$work/home" \
    XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$work/bin/kx2740" --demo "$@"
  local typed="$work/typed" screen="$work/screen"
  rm -f "$typed" "$screen"
  mkfifo "$typed"
  timeout 120 script -qefc "$command" /dev/null <"$typed" >"$screen" 2>&1 &
  local pid=$!
  exec 9>"$typed"
  # Typed only once the prompt is there, as a person does (echo is off then).
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "Password for" "$screen" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s\n' "$answer" >&9
  wait "$pid"
  local status=$?
  exec 9>&-
  cat "$screen"
  return "$status"
}

as_user --quiet read --history -o "$work/home/demo.csv" || fail "read"
as_user --quiet config lab.name "North Lab" || fail "config"
as_user --quiet config lab.address "1 Main Street" || fail "config"
as_user --quiet config reference.id "BB-7" || fail "config"
as_user --quiet config approve.accounts "$user" || fail "config"
serial="$(as_user history -f csv | sed -n 2p | cut -d, -f1)"
as_user --quiet history certificate --serial "$serial" -o "$work/home/c.pdf" || fail "certificate"

# A wrong password: refused (status 10), recorded, nothing written.
out="$(on_terminal "not-the-password" history approve 000001 --meaning approved)"
status=$?
[ "$status" = 10 ] || fail "a wrong password gave status $status: $out"
case "$out" in *"not approved: the account $user was not authenticated"*) ;; *) fail "wrong password: $out" ;; esac
[ ! -e "$work/home/c-approved.pdf" ] || fail "an approved edition after a wrong password"
as_user history audit -f csv | tail -n 1 | grep -q ',approval refused,' ||
  fail "the refusal is not an event"

# The right one: the approved edition, the event with its SHA-256.
out="$(on_terminal "$password" history approve 000001 --meaning approved)" ||
  fail "the right password was refused: $out"
case "$out" in *"Password for $user"*) ;; *) fail "no password asked: $out" ;; esac
case "$out" in *"$password"*) fail "the password was echoed: $out" ;; esac
pdf="$work/home/c-approved.pdf"
[ -f "$pdf" ] || fail "no approved edition: $out"
text="$(pdftotext "$pdf" - | tr -s ' \n' '  ')"
printf '%s' "$text" | grep -Eq "Authorised by Signe Tester \($user\), [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} [+-][0-9]{2}:[0-9]{2}, approved" ||
  fail "the approved edition does not name its signer: $text"
printf '%s' "$text" | grep -q "Certificate No. 000001" || fail "not the same number"
sha="$(sha256sum "$pdf" | cut -d' ' -f1)"
event="$(as_user history audit -f json | tail -n 1)"
case "$event" in *'"kind":"approval"'*'"account":"'"$user"'"'*'"full_name":"Signe Tester"'*'"meaning":"approved"'*'"sha256":"'"$sha"'"'*) ;;
  *) fail "the approval event: $event" ;; esac
as_user history documents -f csv | grep -q "^000001,certificate,$serial,[^,]*,approved," ||
  fail "documents: $(as_user history documents -f csv)"
as_user history verify >/dev/null || fail "verify"
echo "approve: passed"
