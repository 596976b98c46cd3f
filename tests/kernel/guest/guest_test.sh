#!/bin/bash
# Runs one test script in a throwaway guest kernel chosen by guest.sh
# (TESSARO_GUEST=auto|vm|uml):
#   guest_test.sh [runner options] SCRIPT [ARGS...]
#
# Exit status: the script's own status; 77 (skip) when this machine cannot
# run a guest at all: not root, no guest kernel, or a guest that never got
# as far as starting the script (the runner says "guest did not boot": a
# kernel panic, a hang or an end before the test, exit 124 or 125).  A
# guest that started the script and then failed or timed out is a failure,
# not a skip, and so is every complaint of the runner about its arguments
# (an unreadable script, an unknown option, a bad time limit): it exits 125
# then too, and only its own last words tell the two apart.  Sanitized builds
# (TESSARO_GUEST_SANITIZED=1) run only in the QEMU guest: the user-mode
# Linux guest leaves no room for the AddressSanitizer shadow.  With
# TESSARO_REQUIRE_ALL=1 every skip is a failure.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/skip.sh
. "$here/../../support/skip.sh"
started_marker='kernel-test: started in guest'
# What the runners say when the guest never started the test.
did_not_boot='^run-in-(uml|vm): guest did not boot'

if [ "$(id -u)" != 0 ]; then
    skip "the guest needs root"
fi
which=$("$here/guest.sh" --which)
case $? in
0) ;;
1) skip "$which" ;;
*) echo "FAIL: guest.sh cannot choose a guest; its message is above"; exit 1 ;;
esac
if [ "$which" = uml ] && [ "${TESSARO_GUEST_SANITIZED:-}" = 1 ]; then
    skip "sanitized binaries cannot run in the user-mode Linux guest (no room for the AddressSanitizer shadow); the QEMU guest runs them (Debian packages qemu-system-x86 busybox-static cpio)"
fi

# Both streams pass through as they come and are kept for the verdict.
work=$(mktemp -d /tmp/tessaro-guest-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkfifo "$work/out.fifo" "$work/err.fifo"
tee "$work/out" < "$work/out.fifo" &
out_tee=$!
tee "$work/err" < "$work/err.fifo" >&2 &
err_tee=$!
"$here/guest.sh" "$@" > "$work/out.fifo" 2> "$work/err.fifo"
rc=$?
wait "$out_tee" "$err_tee"

if { [ "$rc" = 124 ] || [ "$rc" = 125 ]; } && ! grep -qF "$started_marker" "$work/out" &&
    grep -qE "$did_not_boot" "$work/err"; then
    skip "the guest did not boot (exit $rc): $(grep -m 1 -E "$did_not_boot" "$work/err")"
fi
if [ "$rc" = 125 ] && ! grep -qF "$started_marker" "$work/out" &&
    ! grep -qE '^run-in-(uml|vm): the test started' "$work/err"; then
    echo "FAIL: the guest runner refused to run the test (exit 125); its message is above"
fi
exit "$rc"
