#!/bin/bash
# The verdicts of guest_test.sh and the choice of guest.sh: what counts as a
# pass, a skip and a failure, and which guest runs.  No guest boots here: the
# real runners are given arguments they refuse before they start anything
# (with kernels that could not boot if they did), and the other cases use
# stand-in runners that print what the real ones print and exit as they do.
#   guest_test_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/skip.sh"
[ "$(id -u)" = 0 ] || skip "guest_test.sh needs root before it looks at its arguments"

work=$(mktemp -d /tmp/tessaro-guest-verdict.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A user-mode Linux kernel and a QEMU guest's kernel cache that would not
# boot: enough for the runners to get as far as their argument checks.
printf '#!/bin/sh\nexit 1\n' > "$work/uml-kernel"
chmod +x "$work/uml-kernel"
# The cache's kernel is the one of the host's own release, the default.
mkdir -p "$work/vm-cache/linux-9.9.9/boot" "$work/vm-cache/linux-9.9.9/lib/modules/9.9.9"
: > "$work/vm-cache/linux-9.9.9/boot/vmlinuz-9.9.9"
: > "$work/vm-cache/linux-9.9.9/lib/modules/9.9.9/modules.dep"
ln -s linux-9.9.9 "$work/vm-cache/$(. /etc/os-release && echo "$VERSION_CODENAME")"
failures=0

# check NAME EXPECTED_STATUS EXPECTED_LINE [VAR=VALUE...] -- GUEST_TEST_ARGS...
check() {
    local name=$1 want=$2 line=$3 envs=()
    shift 3
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    local got
    (cd "$here" && env -u TESSARO_REQUIRE_ALL -u TESSARO_GUEST_SANITIZED -u TESSARO_GUEST \
        -u UML_RUNNER -u TESSARO_VM_RUNNER -u TESSARO_VM_SUITE UML_KERNEL="$work/uml-kernel" TESSARO_VM_CACHE="$work/vm-cache" \
        "${envs[@]}" ./guest_test.sh "$@") > "$work/output" 2>&1
    got=$?
    if [ "$got" = "$want" ] && grep -qF -- "$line" "$work/output"; then
        echo "ok:   $name"
    else
        echo "FAIL: $name: exit $got (want $want), output (want a line with '$line'):"
        sed 's/^/    /' "$work/output"
        failures=$((failures + 1))
    fi
}

# stand_in NAME EXIT STDOUT STDERR: a runner that prints and exits so, and
# answers --prepare as a QEMU runner with a kernel in its cache does.
stand_in() {
    printf %s "$3" > "$work/$1.out"
    printf %s "$4" > "$work/$1.err"
    cat > "$work/$1" <<EOF
#!/bin/sh
[ "\$1" = --prepare ] && { echo /cache/boot/vmlinuz-6.1.0-test tcg; exit 0; }
cat "$work/$1.out"
cat "$work/$1.err" >&2
exit $2
EOF
    chmod +x "$work/$1"
}
no_boot_vm='run-in-vm: guest ended (exit 1) without a test status
run-in-vm: --- guest log (tail) ---
'
stand_in no-boot 125 "" "$no_boot_vm"
stand_in panic 125 "" 'run-in-uml: guest kernel panicked
'
stand_in died-in-test 125 'kernel-test: started in guest
' "$no_boot_vm"
stand_in test-failed 3 'kernel-test: started in guest
FAIL: a check
' ""
stand_in test-passed 0 'kernel-test: started in guest
PASS
' ""
# A QEMU runner that cannot get a kernel.
printf '#!/bin/sh\necho "run-in-vm: cannot resolve the package linux-image-amd64 (run apt-get update first)" >&2\nexit 125\n' \
    > "$work/no-kernel"
chmod +x "$work/no-kernel"

# Refusals of either real runner are failures.
for g in vm uml; do
    check "$g: renamed script" 125 "run-in-$g: no readable script '../egress_filter_kernel_RENAMED.sh'" \
        TESSARO_GUEST=$g -- -t 60 ../egress_filter_kernel_RENAMED.sh /bin/true
    check "$g: misspelt option" 125 "run-in-$g: unknown option --timout" \
        TESSARO_GUEST=$g -- --timout 60 ../egress_filter_kernel.sh /bin/true
    check "$g: time limit too small" 125 "run-in-$g: --timeout wants an integer >= 10" \
        TESSARO_GUEST=$g -- -t 5 ../egress_filter_kernel.sh /bin/true
    check "$g: no script" 125 "FAIL: the guest runner refused to run the test" TESSARO_GUEST=$g -- -t 60
done
# A guest that did not boot is a skip, except where every test must run.
check "guest did not boot" 77 "SKIP: the guest did not boot" \
    TESSARO_VM_RUNNER="$work/no-boot" -- ../egress_filter_kernel.sh
check "guest panicked" 77 "SKIP: the guest did not boot" \
    TESSARO_GUEST=uml UML_RUNNER="$work/panic" -- ../egress_filter_kernel.sh
check "guest did not boot, all required" 1 "FAIL: the guest did not boot" \
    TESSARO_VM_RUNNER="$work/no-boot" TESSARO_REQUIRE_ALL=1 -- ../egress_filter_kernel.sh
# Once the script started, its status stands.
check "guest died in the test" 125 "kernel-test: started in guest" \
    TESSARO_VM_RUNNER="$work/died-in-test" -- ../egress_filter_kernel.sh
check "test failed" 3 "FAIL: a check" TESSARO_VM_RUNNER="$work/test-failed" -- ../egress_filter_kernel.sh

# The choice: the QEMU guest first, user-mode Linux where it has no kernel,
# a skip where neither can run, a failure for a setting that means neither.
check "auto takes the QEMU guest" 0 "guest: QEMU (tcg) with Debian's kernel 6.1.0-test" \
    TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-failed" -- ../egress_filter_kernel.sh
check "auto falls back to user-mode Linux" 0 "guest: user-mode Linux (no kernel for the QEMU guest: run-in-vm: cannot resolve" \
    TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "uml chosen" 0 "guest: user-mode Linux (TESSARO_GUEST=uml)" \
    TESSARO_GUEST=uml TESSARO_VM_RUNNER="$work/test-failed" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "no guest at all" 77 "SKIP: no guest kernel: no kernel for the QEMU guest" \
    TESSARO_VM_RUNNER="$work/no-kernel" UML_KERNEL="$work/none" -- ../egress_filter_kernel.sh
# Another release's kernel runs in the QEMU guest only.
check "a release's kernel" 0 "guest: QEMU (tcg) with Debian's kernel 6.1.0-test (bullseye)" \
    TESSARO_VM_SUITE=bullseye TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-failed" \
    -- ../egress_filter_kernel.sh
check "a release's kernel that cannot be had" 77 "no kernel for the QEMU guest from bullseye: run-in-vm: cannot resolve" \
    TESSARO_VM_SUITE=bullseye TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" \
    -- ../egress_filter_kernel.sh
check "vm chosen, no kernel" 77 "SKIP: TESSARO_GUEST=vm: no kernel for the QEMU guest" \
    TESSARO_GUEST=vm TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "unknown guest" 1 "guest: TESSARO_GUEST must be auto, vm or uml, not 'kvm'" \
    TESSARO_GUEST=kvm -- ../egress_filter_kernel.sh
# Sanitized builds run in the QEMU guest; user-mode Linux cannot hold them.
check "sanitized, QEMU guest" 0 "PASS" \
    TESSARO_GUEST_SANITIZED=1 TESSARO_VM_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "sanitized, user-mode Linux" 77 "SKIP: sanitized binaries cannot run in the user-mode Linux guest" \
    TESSARO_GUEST_SANITIZED=1 TESSARO_GUEST=uml UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "sanitized, user-mode Linux, all required" 1 "FAIL: sanitized binaries cannot run in the user-mode Linux guest" \
    TESSARO_GUEST_SANITIZED=1 TESSARO_GUEST=uml UML_RUNNER="$work/test-passed" TESSARO_REQUIRE_ALL=1 \
    -- ../egress_filter_kernel.sh

[ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo "PASS"
