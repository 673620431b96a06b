#!/usr/bin/env bash
# The window program's trace is in its file line by line as it is made: a
# reader ended by SIGTERM, or killed, leaves its trace with every line whole.
#   trace_kill.sh READER
set -uo pipefail
reader="$1"
dir=$(mktemp -d /tmp/kx2740-trace-kill-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail=0
for signal in TERM KILL; do
  trace="$dir/trace-$signal.txt"
  QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" \
    XDG_CONFIG_HOME="$dir/config" "$reader" --demo --workbook xlsx --no-archive \
    --trace "$trace" >"$dir/out" 2>&1 &
  pid=$!
  # Its first line, the header, is written when the trace starts.
  for _ in $(seq 600); do
    [[ -s $trace ]] && break
    sleep 0.1
  done
  kill -"$signal" "$pid"
  wait "$pid" 2>/dev/null
  if [[ ! -s $trace ]]; then
    echo "FAIL: SIG$signal: the trace is empty"; cat "$dir/out"; fail=1; continue
  fi
  if [[ $(tail -c 1 "$trace" | od -An -c | tr -d ' ') != '\n' ]]; then
    echo "FAIL: SIG$signal: the trace ends in the middle of a line"; fail=1
  fi
  if grep -qvE '^(# kx2740-reader .* trace: .*|[0-9]+\.[0-9]{6} ([<>]( [0-9A-F]{2})+|\. .+))$' "$trace"; then
    echo "FAIL: SIG$signal: a torn line:"; cat "$trace"; fail=1
  fi
done
exit $fail
