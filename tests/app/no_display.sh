#!/usr/bin/env bash
# --help and --version of the window program work where no display can be
# reached (over SSH, in a console); a bad option ends with status 1.
#   no_display.sh READER
set -uo pipefail
reader="$1"
fail=0
run() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=/nonexistent "$reader" "$@"; }
check() { # expected-status expected-text args...
  local want="$1" text="$2"
  shift 2
  local out status
  out=$(run "$@" 2>&1)
  status=$?
  if [[ $status -ne $want ]]; then
    echo "FAIL: kx2740-reader $*: status $status, expected $want"; echo "$out"; fail=1
  elif [[ $out != *"$text"* ]]; then
    echo "FAIL: kx2740-reader $*: no '$text' in:"; echo "$out"; fail=1
  fi
}
check 0 "--workbook <calc|xlsx>" --help
check 0 "--workbook <calc|xlsx>" -h
check 0 "KX-2740MemoryReaderD002" --version
check 0 "KX-2740MemoryReaderD002" -V
check 0 "--no-archive" --workbook calc --help
# A usage error needs no display either: status 1 and the message.
check 1 "bogus" --bogus
check 1 "Unknown workbook 'ods'" -platform xcb --workbook ods
check 1 "Unexpected argument 'extra'" --style=Fusion extra
# A usage error (with a display: the window toolkit reads its own options
# first) is status 1, as in kx2740.
out=$(QT_QPA_PLATFORM=offscreen "$reader" --frobnicate 2>&1)
status=$?
if [[ $status -ne 1 || $out != *frobnicate* ]]; then
  echo "FAIL: kx2740-reader --frobnicate: status $status"; echo "$out"; fail=1
fi
exit $fail
