#!/bin/bash
# Runs one test script in a throwaway user-mode Linux guest with the in-tree
# copy of run-in-uml.sh (or $UML_RUNNER):
#   uml_test.sh [run-in-uml options] SCRIPT [ARGS...]
#
# Exit status: the script's own status; 77 (skip) when this machine cannot
# run a guest at all: not root, no UML kernel, or a guest that never got as
# far as starting the script.  A guest that started the script and then
# failed or timed out is a failure, not a skip, and so is every complaint of
# run-in-uml about its arguments (an unreadable script, an unknown option, a
# bad time limit): it exits 125 then, as for a guest that did not boot, and
# only its own last words tell the two apart.  With TESSARO_REQUIRE_ALL=1
# every skip but TESSARO_UML_SKIP (set by the build for configurations that
# cannot run in the guest) is a failure.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"
runner=${UML_RUNNER:-$here/uml/run-in-uml.sh}
started_marker='kernel-test: started in guest'
# What run-in-uml says when the guest ended before the test had a status.
no_status='^run-in-uml: (guest kernel panicked|guest ended \(exit [0-9]+\) without a test status)$'

if [ -n "${TESSARO_UML_SKIP:-}" ]; then
    echo "SKIP: $TESSARO_UML_SKIP"
    exit 77
fi
if [ "$(id -u)" != 0 ]; then
    skip "the user-mode Linux guest needs root"
fi
kernel=${UML_KERNEL:-/usr/bin/linux.uml}
if [ ! -x "$kernel" ]; then
    skip "no user-mode Linux kernel at $kernel (Debian package user-mode-linux)"
fi

# Both streams pass through as they come and are kept for the verdict.
work=$(mktemp -d /tmp/tessaro-uml-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/out.fifo" "$work/err.fifo"
tee "$work/out" < "$work/out.fifo" &
out_tee=$!
tee "$work/err" < "$work/err.fifo" >&2 &
err_tee=$!
"$runner" "$@" > "$work/out.fifo" 2> "$work/err.fifo"
rc=$?
wait "$out_tee" "$err_tee"

if [ "$rc" = 125 ] && ! grep -qF "$started_marker" "$work/out"; then
    if grep -qE "$no_status" "$work/err"; then
        skip "the user-mode Linux guest did not boot (run-in-uml exit 125)"
    fi
    echo "FAIL: run-in-uml refused to run the test (exit 125); its message is above"
fi
exit "$rc"
