#!/usr/bin/env bash
# The real program with stdout on a full disk or closed: status 4 and one
# line on stderr that names stdout. A closed stdout is no free descriptor:
# the trace opened after it does not receive what was printed.
#   broken_stdout_test.sh KX2740
set -uo pipefail
program="$1"
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect_four() { # DESCRIPTION CAUSE COMMAND...
    local what="$1" cause="$2"
    shift 2
    local status=0
    "$@" 2>"$work/err" || status=$?
    local err
    err=$(cat "$work/err")
    if [ "$status" -ne 4 ] || [ "$err" != "kx2740: stdout could not be written: $cause" ]; then
        echo "FAIL $what: status $status, stderr: $err"
        fail=1
    fi
}

expect_four "--help >/dev/full" "No space left on device" \
    sh -c '"$0" --help >/dev/full' "$program"
expect_four "--help >&-" "Bad file descriptor" sh -c '"$0" --help >&-' "$program"
expect_four "--version >/dev/full" "No space left on device" \
    sh -c '"$0" --version >/dev/full' "$program"
expect_four "--demo count >&- with a trace" "Bad file descriptor" \
    sh -c '"$0" --demo --trace "$1" count >&-' "$program" "$work/trace.txt"
if grep -qx 40 "$work/trace.txt"; then
    echo "FAIL the count went into the trace"
    fail=1
fi
exit $fail
