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
#   interrupt_run SIGNAL HUNG CMD...
#                       runs CMD in the background, as a job of its own (so
#                       that it may take SIGINT), until a stand-in it
#                       started writes its process id to the file HUNG
#                       (30 s at most), then sends it SIGNAL; sets rc to
#                       its exit status and hung to the stand-in's id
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
interrupt_run() {
    local sig=$1 file=$2 runner n=0
    shift 2
    set -m
    "$@" &
    runner=$!
    set +m
    while [ ! -s "$file" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
    kill "-$sig" "$runner"
    wait "$runner"
    rc=$?
    # shellcheck disable=SC2034  # for the test to read
    hung=$(cat "$file" 2>/dev/null)
}
cases_end() {
    [ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
    echo "PASS"
}
