#!/bin/bash
# Runs one test script in a throwaway user-mode Linux guest with the in-tree
# copy of run-in-uml.sh (or $UML_RUNNER):
#   uml_test.sh [run-in-uml options] SCRIPT [ARGS...]
#
# Exit status: the script's own status; 77 (skip) when this machine cannot
# run a guest at all: not root, no UML kernel, or a guest that never got as
# far as starting the script.  A guest that started the script and then
# failed or timed out is a failure, not a skip.
set -u
here=$(cd "$(dirname "$0")" && pwd)
runner=${UML_RUNNER:-$here/uml/run-in-uml.sh}
started_marker='kernel-test: started in guest'

if [ -n "${TESSARO_UML_SKIP:-}" ]; then
    echo "SKIP: $TESSARO_UML_SKIP"
    exit 77
fi
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: the user-mode Linux guest needs root"
    exit 77
fi
kernel=${UML_KERNEL:-/usr/bin/linux.uml}
if [ ! -x "$kernel" ]; then
    echo "SKIP: no user-mode Linux kernel at $kernel (Debian package user-mode-linux)"
    exit 77
fi

out=$(mktemp /tmp/tessaro-uml-test.XXXXXX)
trap 'rm -f "$out"' EXIT
"$runner" "$@" | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" = 125 ] && ! grep -qF "$started_marker" "$out"; then
    echo "SKIP: the user-mode Linux guest did not boot (run-in-uml exit 125)"
    exit 77
fi
exit "$rc"
