#!/usr/bin/env bash
# What a pipeline makes of kx2740's CSV: lines end in LF, so that grep's $
# and cut's last field see no carriage return; --crlf gives RFC 4180's CRLF.
#   pipeline_test.sh KX2740
set -euo pipefail
program=$1
export XDG_DATA_HOME
XDG_DATA_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_DATA_HOME"' EXIT

"$program" --demo --quiet read --history >/dev/null
passes=$("$program" --demo history | grep -c ',pass$')
thermometers=$("$program" --demo history | tail -n +2 | wc -l)
[ "$passes" -gt 0 ] && [ "$passes" -le "$thermometers" ] || { echo "history | grep -c ',pass\$': $passes"; exit 1; }
serials=$("$program" --demo --quiet read | cut -d, -f8 | tail -n +2)
if grep -q $'\r' <<<"$serials" || ! grep -qxE '[0-9A-F]{16}' <<<"$serials"; then
  echo "read | cut -d, -f8 gives: $(head -3 <<<"$serials" | od -c | head -3)"; exit 1
fi
crlf=$("$program" --demo --quiet read --crlf | od -An -c | tr -s ' ' | tr -d '\n')
[[ $crlf == *'\r \n'* ]] || { echo "read --crlf has no CRLF"; exit 1; }
echo "pipelines OK: $passes passes of $thermometers thermometers"
