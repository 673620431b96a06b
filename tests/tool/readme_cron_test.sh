#!/usr/bin/env bash
# The README's crontab lines, run as they stand there, as cron runs them: in
# /bin/sh, with nothing of this shell's environment (env -i) but a HOME, a
# LOGNAME and cron's PATH, and cron's rule for % (\% is a %, a bare % ends
# the command). `kx2740` is the program under test with the demo meter;
# `mail` is a stand-in that keeps what it was given.
#   readme_cron_test.sh KX2740 README.md
set -euo pipefail
program=$1
readme=$2
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
bin=$top/bin
mkdir -p "$bin"

# The lines of the README's ```crontab block that are not comments.
mapfile -t lines < <(awk '/^```crontab$/ {on = 1; next} /^```$/ {on = 0} on && !/^#/ && NF' "$readme")
[ "${#lines[@]}" -eq 2 ] || { echo "README's crontab block has ${#lines[@]} lines, not 2"; exit 1; }
read_line=${lines[0]}
due_line=${lines[1]}
[[ $read_line == *" read "* && $due_line == *" due "* ]] || { echo "unexpected lines: ${lines[*]}"; exit 1; }

# The stand-ins cron's PATH finds first. KX2740_TODAY is the test's day.
cat >"$bin/kx2740" <<EOF
#!/bin/sh
KX2740_TODAY=\$(cat "\$HOME/.today" 2>/dev/null) exec "$program" --demo "\$@"
EOF
cat >"$bin/mail" <<'EOF'
#!/bin/sh
{ echo "mail $*"; cat; } >>"$HOME/mailed"
EOF
chmod +x "$bin/kx2740" "$bin/mail"

# Runs one crontab line (its five time fields dropped) for the account at
# $1; its status is the line's.
run_line() {
  local home=$1 line=$2 command stdin=""
  command=$(awk '{for (i = 1; i <= 5; i++) $i = ""; sub(/^ +/, ""); print}' <<<"$line")
  # cron: \% is a %; the first bare % ends the command, the rest is its stdin.
  command=${command//\\%/$'\x01'}
  if [[ $command == *%* ]]; then
    stdin=${command#*%}
    command=${command%%%*}
  fi
  command=${command//$'\x01'/%}
  env -i HOME="$home" LOGNAME=labcron SHELL=/bin/sh PATH="$bin:/usr/bin:/bin" \
    /bin/sh -c "$command" <<<"${stdin//%/$'\n'}"
}

fail() { echo "FAIL: $*"; exit 1; }

home=$top/labcron
mkdir -m 0700 "$home"
echo 2026-12-01 >"$home/.today"
today=$(date +%Y-%m-%d)

# The first night: ~/reads does not exist yet.
err=$(run_line "$home" "$read_line" 2>&1) || fail "the read line ended with $?: $err"
[ -z "$err" ] || fail "the read line printed: $err"
csv="$home/reads/$today.csv"
[ -f "$csv" ] || fail "no $csv: $(ls -la "$home/reads" 2>&1)"
[ "$(wc -l <"$csv")" -eq 41 ] || fail "$csv holds $(wc -l <"$csv") lines, not a heading and 40 records"
[ "$(stat -c %a "$home/reads")" = 700 ] || fail "~/reads is $(stat -c %a "$home/reads"), not 700"
records=$(HOME=$home "$bin/kx2740" history records | tail -n +2 | wc -l)
[ "$records" -eq 40 ] || fail "the history keeps $records records, not 40"
HOME=$home "$bin/kx2740" history audit -f csv | grep -q ',clear,' || fail "no clear in the history"

# The drifting thermometer failed, so it is due: retired, nothing is due on
# 2026-12-01 and no mail goes; a year on, the list is mailed.
HOME=$home "$bin/kx2740" --quiet thermometers set 0027400A3A0F5B13 --status retired
run_line "$home" "$due_line" || true
[ ! -e "$home/mailed" ] || fail "mailed with nothing due: $(cat "$home/mailed")"
echo 2027-11-20 >"$home/.today"
run_line "$home" "$due_line" || fail "the due line ended with $? with something due"
grep -qx "mail -s Checks due lab@example.org" "$home/mailed" || fail "mailed: $(cat "$home/mailed")"
grep -q "000AFF102030405B" "$home/mailed" || fail "the mail lacks the list: $(cat "$home/mailed")"
grep -q "0027400A3A0F5B13" "$home/mailed" && fail "the retired one is mailed"

# An account with no history: no mail, and the line on stderr (cron's own
# mail to the account) names the file looked for.
other=$top/wrong
mkdir -m 0700 "$other"
err=$(run_line "$other" "$due_line" 2>&1) && fail "the due line without a history ended with 0"
[ ! -e "$other/mailed" ] || fail "mailed without a history"
[[ $err == *"no history at $other/"* ]] || fail "without a history it said: $err"
echo "README's crontab lines OK"
