# shellcheck shell=bash
# Sourced by the shell tests that go through a table of cases: one verdict
# line per case, and the end that counts them.
#
#   ok NAME             "ok:   NAME"
#   fail NAME           "FAIL: NAME", counted
#   check NAME CMD...   ok NAME when CMD succeeds, else fail NAME
#   expect_run NAME STATUS LINE LEFT
#                       the last run of the command under test (its exit
#                       status in $rc, its standard output in $got, its
#                       standard error in $work/err) exited STATUS and
#                       printed LINE (as its standard output for 0, else
#                       as a line of its standard error), and LEFT (what
#                       it left behind) is empty
#   cases_end           "FAIL: N case(s)" and exit 1 when any failed, else
#                       "PASS"
failures=0
ok() { echo "ok:   $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() {
    local name=$1
    shift
    if "$@"; then ok "$name"; else fail "$name"; fi
}
# shellcheck disable=SC2154  # rc, got and work are the test's own, set by its last run
expect_run() {
    if [ "$rc" = "$2" ] && { { [ "$2" = 0 ] && [ "$got" = "$3" ]; } || grep -qxF -- "$3" "$work/err"; } &&
        [ -z "$4" ]; then
        ok "$1"
    else
        fail "$1: exit $rc (want $2), want '$3'; got:"
        printf '    stdout: %s\n' "$got"
        sed 's/^/    stderr: /' "$work/err"
        [ -z "$4" ] || echo "    left behind: $4"
    fi
}
cases_end() {
    [ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
    echo "PASS"
}
