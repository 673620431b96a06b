#!/usr/bin/env bash
# The bash completion offers the commands, each command's options and the
# values of -f and -u, and --device from `kx2740 list -f csv`; every option
# it offers is one the program knows. zsh and fish scripts are checked for
# syntax where those shells are installed.
#   completion_test.sh COMPLETION_DIR KX2740
set -uo pipefail
dir="$1"
program="$2"
fail=0

# `kx2740 list -f csv` of a machine with two meters, for --device.
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/kx2740" <<'FAKE'
#!/bin/sh
printf 'device,id,serial,product\r\n/dev/hidraw3,1209:0001,,KX-2740\r\n/dev/hidraw7,1209:0001,,KX-2740\r\n'
FAKE
chmod +x "$fake/kx2740"
export PATH="$fake:$PATH"

source "$dir/kx2740.bash"
complete_words() { # words of the line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kx2740
  local IFS=' '
  echo "${COMPREPLY[*]}" | tr -d '\r'
}
expect() { # expected-words... -- line...
  local want=()
  while [[ $1 != -- ]]; do want+=("$1"); shift; done
  shift
  local got
  got=" $(complete_words "$@") "
  for w in "${want[@]}"; do
    if [[ $got != *" $w "* ]]; then
      echo "FAIL: '$*' offers [$got], not $w"; fail=1
    fi
  done
}
expect list count read clear udev-rule history config help -- kx2740 ""
expect summary records import audit verify -- kx2740 history ""
expect --tolerance --guard-band --since --serial -- kx2740 history --
expect tolerance guard-band -- kx2740 config ""
expect read -- kx2740 --quiet re
expect --force --output --unit --format --trace --device -- kx2740 read -
expect --yes -- kx2740 clear --
expect --all --format -- kx2740 list --
expect csv json xlsx -- kx2740 read -f ""
expect table csv json -- kx2740 list -f ""
expect C F -- kx2740 read -u ""
expect /dev/hidraw3 /dev/hidraw7 -- kx2740 --device ""
expect read -- kx2740 help r
if [[ " $(complete_words kx2740 list --) " == *" --force "* ]]; then
  echo "FAIL: list offers read's --force"; fail=1
fi

# Every long option offered is in the program's help.
help=$("$program" --help; for c in list count read clear udev-rule history config; do "$program" "$c" --help; done)
for option in $(grep -o -- '--[a-z][a-z-]*' "$dir/kx2740.bash" | sort -u); do
  if ! grep -q -- "$option" <<<"$help"; then
    echo "FAIL: the completion offers $option, which the program does not know"; fail=1
  fi
done

if command -v zsh >/dev/null; then zsh -n "$dir/_kx2740" || fail=1; fi
if command -v fish >/dev/null; then fish -n "$dir/kx2740.fish" || fail=1; fi
exit $fail
