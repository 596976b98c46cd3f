# shellcheck shell=bash
# Sourced by the shell tests: how a test ends when this machine cannot run
# it (no root, a missing tool, no namespaces).
#
#   skip REASON   prints "SKIP: REASON" and exits 77, which ctest counts as
#                 skipped; with TESSARO_REQUIRE_ALL=1 (CI, where every test
#                 must run) prints "FAIL: REASON" and exits 1 instead.
#
# Only for what the machine lacks: once a test has what it needs, anything
# that goes wrong is a failure (exit 1), never a skip.
skip() {
    if [ "${TESSARO_REQUIRE_ALL:-}" = 1 ]; then
        echo "FAIL: $* (TESSARO_REQUIRE_ALL=1: every test must run here)"
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}
