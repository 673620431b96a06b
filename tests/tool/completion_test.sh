#!/usr/bin/env bash
# The completions made from kx2740's option table, tried in bash, zsh and
# fish as a user's Tab would: the commands, history's words, each command's own
# options, the values of -f per command and of -u, files after
# `history import`, and --device from `kx2740 list -f csv`. Then each of the
# three files against the program's help: every command, history word and
# option the help names is offered, and nothing the help does not know.
# A shell that is not installed is left out (scripts/setup.sh installs them).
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
printf 'device,id,serial,product\n/dev/hidraw3,1209:0001,,KX-2740\n/dev/hidraw7,1209:0001,,KX-2740\n'
FAKE
chmod +x "$fake/kx2740"
export PATH="$fake:$PATH"
# Files for `history import`.
mkdir "$fake/reads"
touch "$fake/reads/2026-12-16 14-03-22.csv" "$fake/reads/records.csv"

source "$dir/kx2740.bash"
bash_offers() { # words of the line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kx2740
  printf '%s\n' "${COMPREPLY[@]}"
}
zsh_offers() {
  timeout 60 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$dir" "$*" "$fake/zcompdump"
}
fish_offers() {
  local line="$*"
  fish --no-config -c "source '$dir/kx2740.fish'; complete -C '$line'" | cut -f1
}

# expect SHELL WANTED... [! UNWANTED...] -- LINE...
expect() {
  local shell=$1 want=() unwanted=() into=want
  shift
  while [[ $1 != -- ]]; do
    if [[ $1 == '!' ]]; then into=unwanted; else eval "$into+=(\"\$1\")"; fi
    shift
  done
  shift
  local got
  got=$("${shell}_offers" "$@")
  for w in "${want[@]}"; do
    if ! grep -qxF -- "$w" <<<"$got"; then
      echo "FAIL ($shell): '$*' offers [$(tr '\n' ' ' <<<"$got")], not $w"; fail=1
    fi
  done
  for w in "${unwanted[@]}"; do
    if grep -qxF -- "$w" <<<"$got"; then
      echo "FAIL ($shell): '$*' offers $w"; fail=1
    fi
  done
}

shells=(bash)
for sh in zsh fish; do
  if command -v $sh >/dev/null; then shells+=($sh); else echo "no $sh: its file is not tried"; fi
done
for sh in "${shells[@]}"; do
  expect $sh list count read clear history config thermometers due udev-rule help -- kx2740 ""
  expect $sh read -- kx2740 --quiet re
  expect $sh --force --output --unit --format --history --clear --crlf --trace --device \
    ! --yes --all -- kx2740 read --
  expect $sh --yes ! --force -- kx2740 clear --
  expect $sh --all --format --crlf ! --force --unit -- kx2740 list --
  expect $sh --format --unit --tolerance --guard-band --serial --since --until --read --output \
    --force --crlf ! --clear -- kx2740 history --
  expect $sh csv json xlsx ! table -- kx2740 read -f ""
  expect $sh table csv json ! xlsx -- kx2740 list -f ""
  expect $sh table csv json ! xlsx -- kx2740 history records -f ""
  expect $sh table csv json ! xlsx -- kx2740 history --format ""
  expect $sh C F -- kx2740 read -u ""
  expect $sh C F -- kx2740 history -u ""
  expect $sh summary records import audit verify -- kx2740 history ""
  expect $sh tolerance guard-band due.interval reference.calibrated reference.due -- kx2740 config ""
  expect $sh set import export ! summary -- kx2740 thermometers ""
  expect $sh --model --location --owner --interval --status --note --format --crlf ! --within \
    -- kx2740 thermometers set --
  expect $sh --within --format --crlf ! --model -- kx2740 due --
  expect $sh table csv json -- kx2740 due -f ""
  expect $sh summary records import -- kx2740 --quiet history -u F ""
  expect $sh /dev/hidraw3 /dev/hidraw7 -- kx2740 --device ""
  expect $sh read history -- kx2740 help ""
done
expect bash "$fake/reads/records.csv" "$fake/reads/2026-12-16 14-03-22.csv" \
  -- kx2740 history import "$fake/reads/"
expect bash ! summary -- kx2740 history records ""
if command -v fish >/dev/null; then
  expect fish "$fake/reads/records.csv" -- kx2740 history import "$fake/reads/r"
fi
if command -v zsh >/dev/null; then
  expect zsh "records.csv" -- kx2740 history import "$fake/reads/r"
fi

# The program's help: its commands, history's words, every option.
help=$("$program" --help)
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | grep -oE '^  [a-z][a-z-]*' | sort -u)
words=$("$program" history --help | sed -n '/^$/,$p' | grep -oE '^  [a-z][a-z-]*' | sort -u)
all_help="$help"
for c in $commands; do all_help+=$'\n'$("$program" "$c" --help); done
options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$all_help" | sort -u)
[[ -n $commands && -n $words && -n $options ]] || { echo "FAIL: no commands in the help"; exit 1; }

for file in kx2740.bash _kx2740 kx2740.fish; do
  text=$(<"$dir/$file")
  for c in $commands $words; do
    if ! grep -qE -- "(^|[^a-z-])$c([^a-z-]|$)" <<<"$text"; then
      echo "FAIL: $file does not offer '$c', which the help names"; fail=1
    fi
  done
  for o in $options; do
    o=${o#--}
    if ! grep -qE -- "(--| -l )$o([^a-z-]|$)" <<<"$text"; then
      echo "FAIL: $file does not offer --$o, which the help names"; fail=1
    fi
  done
  # fish names its long options with -l.
  offered=$( (grep -oE -- '--[a-z][a-z-]*' <<<"$text"; grep -oE -- ' -l [a-z][a-z-]*' <<<"$text" |
    sed 's/ -l /--/') | sort -u)
  for o in $offered; do
    if ! grep -qxF -- "$o" <<<"$options"; then
      echo "FAIL: $file offers $o, which the program's help does not name"; fail=1
    fi
  done
done

if command -v zsh >/dev/null; then zsh -n "$dir/_kx2740" || fail=1; else echo "no zsh: no syntax check"; fi
if command -v fish >/dev/null; then fish -n "$dir/kx2740.fish" || fail=1; fi
exit $fail
