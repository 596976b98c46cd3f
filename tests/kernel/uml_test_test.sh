#!/bin/bash
# The verdicts of uml_test.sh: what counts as a pass, a skip and a failure.
# No guest boots here: the real runner is given arguments it refuses before
# it starts anything (and a kernel stand-in that could not boot if it did),
# and the other cases use a stand-in runner that prints what run-in-uml
# prints and exits as it does.
#   uml_test_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"
[ "$(id -u)" = 0 ] || skip "uml_test.sh needs root before it looks at its arguments"

work=$(mktemp -d /tmp/tessaro-uml-verdict.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexit 1\n' > "$work/kernel"
chmod +x "$work/kernel"
failures=0

# check NAME EXPECTED_STATUS EXPECTED_LINE [VAR=VALUE...] -- UML_TEST_ARGS...
check() {
    local name=$1 want=$2 line=$3 envs=()
    shift 3
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    local got
    (cd "$here" && env -u TESSARO_REQUIRE_ALL -u TESSARO_UML_SKIP UML_KERNEL="$work/kernel" \
        "${envs[@]}" ./uml_test.sh "$@") > "$work/output" 2>&1
    got=$?
    if [ "$got" = "$want" ] && grep -qF -- "$line" "$work/output"; then
        echo "ok:   $name"
    else
        echo "FAIL: $name: exit $got (want $want), output (want a line with '$line'):"
        sed 's/^/    /' "$work/output"
        failures=$((failures + 1))
    fi
}

# stand_in NAME EXIT STDOUT STDERR: a runner that prints and exits so.
stand_in() {
    printf %s "$3" > "$work/$1.out"
    printf %s "$4" > "$work/$1.err"
    printf '#!/bin/sh\ncat "%s.out"\ncat "%s.err" >&2\nexit %s\n' "$work/$1" "$work/$1" "$2" > "$work/$1"
    chmod +x "$work/$1"
}
no_boot='run-in-uml: guest ended (exit 1) without a test status
run-in-uml: --- guest log (tail) ---
'
stand_in no-boot 125 "" "$no_boot"
stand_in panic 125 "" 'run-in-uml: guest kernel panicked
'
stand_in died-in-test 125 'kernel-test: started in guest
' "$no_boot"
stand_in test-failed 3 'kernel-test: started in guest
FAIL: a check
' ""

# Refusals of the runner itself are failures.
check "renamed script" 125 "run-in-uml: no readable script './egress_filter_kernel_RENAMED.sh'" \
    -- -t 60 ./egress_filter_kernel_RENAMED.sh /bin/true
check "misspelt option" 125 "run-in-uml: unknown option --timout" \
    -- --timout 60 ./egress_filter_kernel.sh /bin/true
check "time limit too small" 125 "run-in-uml: --timeout wants an integer >= 10" \
    -- -t 5 ./egress_filter_kernel.sh /bin/true
check "no script" 125 "FAIL: run-in-uml refused to run the test" -- -t 60
# A guest that did not boot is a skip, except where every test must run.
check "guest did not boot" 77 "SKIP: the user-mode Linux guest did not boot" \
    UML_RUNNER="$work/no-boot" -- ./egress_filter_kernel.sh
check "guest panicked" 77 "SKIP: the user-mode Linux guest did not boot" \
    UML_RUNNER="$work/panic" -- ./egress_filter_kernel.sh
check "guest did not boot, all required" 1 "FAIL: the user-mode Linux guest did not boot" \
    UML_RUNNER="$work/no-boot" TESSARO_REQUIRE_ALL=1 -- ./egress_filter_kernel.sh
# Once the script started, its status stands.
check "guest died in the test" 125 "kernel-test: started in guest" \
    UML_RUNNER="$work/died-in-test" -- ./egress_filter_kernel.sh
check "test failed" 3 "FAIL: a check" UML_RUNNER="$work/test-failed" -- ./egress_filter_kernel.sh
# A build that cannot run guests skips them even where every test must run.
check "configured skip" 77 "SKIP: no guest in this build" \
    TESSARO_UML_SKIP="no guest in this build" TESSARO_REQUIRE_ALL=1 -- ./egress_filter_kernel.sh

[ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo "PASS"
