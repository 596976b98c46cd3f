#!/bin/bash
# The verdicts of guest_test.sh and the choice of guest.sh: what counts as a
# pass, a skip and a failure, and which guest runs.  No guest boots here: the
# real runners are given arguments they refuse before they start anything
# (with kernels that could not boot if they did), the words the runners end
# a run with come from their own hand_back, and the other cases use stand-in
# runners that print what the real ones print and exit as they do.  Last,
# the user-mode Linux runner runs no kernel planted under /tmp.
#   guest_test_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/skip.sh
. "$here/../../support/skip.sh"
[ "$(id -u)" = 0 ] || skip "guest_test.sh needs root before it looks at its arguments"

work=$(mktemp -d /tmp/tessaro-guest-verdict.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A user-mode Linux kernel and a QEMU guest's kernel cache that would not
# boot: enough for the runners to get as far as their argument checks.
printf '#!/bin/sh\nexit 1\n' > "$work/uml-kernel"
chmod +x "$work/uml-kernel"
# The cache's kernel is the one of the host's own release, the default,
# fetched just now (so that it is not read again).
entry=$work/vm-cache/linux-image-9.9.9_9.9.9-1_amd64
mkdir -p "$entry/boot" "$entry/lib/modules/9.9.9"
: > "$entry/boot/vmlinuz-9.9.9"
: > "$entry/lib/modules/9.9.9/modules.dep"
printf '%s\n' "package linux-image-9.9.9" "version 9.9.9-1" "arch amd64" "kernel 9.9.9" > "$entry/.complete"
ln -s "${entry##*/}" "$work/vm-cache/$(. /etc/os-release && echo "$VERSION_CODENAME")-amd64"
failures=0

# check NAME EXPECTED_STATUS EXPECTED_LINE [VAR=VALUE...] -- GUEST_TEST_ARGS...
check() {
    local name=$1 want=$2 line=$3 envs=()
    shift 3
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    local got
    (cd "$here" && env -u TESSARO_REQUIRE_ALL -u TESSARO_GUEST_SANITIZED -u TESSARO_GUEST \
        -u UML_RUNNER -u TESSARO_VM_RUNNER -u TESSARO_VM_SUITE -u TESSARO_GUEST_ARCH UML_KERNEL="$work/uml-kernel" TESSARO_VM_CACHE="$work/vm-cache" \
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
[ "\$1" = --prepare ] && { echo /cache/linux-image-6.1.0-test_6.1.1-1_amd64/boot/vmlinuz-6.1.0-test tcg \${TESSARO_VM_SUITE:-bookworm} 6.1.1-1 \${TESSARO_GUEST_ARCH:-amd64}; exit 0; }
cat "$work/$1.out"
cat "$work/$1.err" >&2
exit $2
EOF
    chmod +x "$work/$1"
}
stand_in no-boot 125 "" 'run-in-vm: guest did not boot: it ended (exit 1) before the test started
run-in-vm: --- guest log (tail) ---
'
stand_in panic 125 "" 'run-in-uml: guest did not boot: its kernel panicked before the test started
'
stand_in hung-at-boot 124 "" 'run-in-vm: guest did not boot: it was killed after 300s before the test started
'
stand_in died-in-test 125 'kernel-test: started in guest
' 'run-in-vm: the test started, then the guest stopped without a test status: it ended (exit 1)
'
stand_in panicked-in-test 125 "" 'run-in-vm: the test started, then the guest stopped without a test status: its kernel panicked
'
stand_in hung-in-test 124 'kernel-test: started in guest
' 'run-in-vm: the test started, then the guest stopped without a test status: it was killed after 300s
'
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
check "guest hung at boot" 77 "SKIP: the guest did not boot (exit 124)" \
    TESSARO_VM_RUNNER="$work/hung-at-boot" -- ../egress_filter_kernel.sh
check "guest did not boot, all required" 1 "FAIL: the guest did not boot" \
    TESSARO_VM_RUNNER="$work/no-boot" TESSARO_REQUIRE_ALL=1 -- ../egress_filter_kernel.sh
# Once the script started, its status stands.
check "guest died in the test" 125 "kernel-test: started in guest" \
    TESSARO_VM_RUNNER="$work/died-in-test" -- ../egress_filter_kernel.sh
check "guest panicked in the test" 125 "the test started, then the guest stopped" \
    TESSARO_VM_RUNNER="$work/panicked-in-test" -- ../egress_filter_kernel.sh
check "guest hung in the test" 124 "the test started, then the guest stopped" \
    TESSARO_VM_RUNNER="$work/hung-in-test" -- ../egress_filter_kernel.sh
check "test failed" 3 "FAIL: a check" TESSARO_VM_RUNNER="$work/test-failed" -- ../egress_filter_kernel.sh

# The choice: the QEMU guest first, user-mode Linux where it has no kernel,
# a skip where neither can run, a failure for a setting that means neither.
check "auto takes the QEMU guest" 0 "guest: QEMU (tcg) with Debian's kernel 6.1.0-test (bookworm 6.1.1-1)" \
    TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-failed" -- ../egress_filter_kernel.sh
check "auto falls back to user-mode Linux" 0 "guest: user-mode Linux (no QEMU guest: run-in-vm: cannot resolve" \
    TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "uml chosen" 0 "guest: user-mode Linux (TESSARO_GUEST=uml)" \
    TESSARO_GUEST=uml TESSARO_VM_RUNNER="$work/test-failed" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "no guest at all" 77 "SKIP: no guest kernel: no QEMU guest" \
    TESSARO_VM_RUNNER="$work/no-kernel" UML_KERNEL="$work/none" -- ../egress_filter_kernel.sh
# Another release's kernel runs in the QEMU guest only.
check "a release's kernel" 0 "guest: QEMU (tcg) with Debian's kernel 6.1.0-test (bullseye 6.1.1-1)" \
    TESSARO_VM_SUITE=bullseye TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-failed" \
    -- ../egress_filter_kernel.sh
check "a release's kernel that cannot be had" 77 "no QEMU guest with the kernel of bullseye: run-in-vm: cannot resolve" \
    TESSARO_VM_SUITE=bullseye TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" \
    -- ../egress_filter_kernel.sh
check "a release's kernel and user-mode Linux" 1 "guest: TESSARO_VM_SUITE=bullseye names a kernel for the QEMU guest, but TESSARO_GUEST=uml" \
    TESSARO_VM_SUITE=bullseye TESSARO_GUEST=uml TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-passed" \
    -- ../egress_filter_kernel.sh
# A guest of another architecture, in the QEMU guest only; an architecture
# that is none is refused (by the real runner), not skipped.
check "another architecture" 0 "guest: QEMU (tcg) with Debian's kernel 6.1.0-test (bookworm 6.1.1-1, arm64) and a userland of arm64" \
    TESSARO_GUEST_ARCH=arm64 TESSARO_VM_RUNNER="$work/test-passed" UML_RUNNER="$work/test-failed" -- ../egress_filter_kernel.sh
check "another architecture that cannot be had" 77 "no QEMU guest for arm64: run-in-vm: cannot resolve" \
    TESSARO_GUEST_ARCH=arm64 TESSARO_VM_RUNNER="$work/no-kernel" UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "another architecture and user-mode Linux" 1 "guest: TESSARO_GUEST_ARCH=arm64 names a QEMU guest of another architecture than this host's" \
    TESSARO_GUEST_ARCH=arm64 TESSARO_GUEST=uml UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "an unknown architecture" 1 "guest: run-in-vm: TESSARO_GUEST_ARCH must be amd64 or arm64, not 'arm'" \
    TESSARO_GUEST_ARCH=arm UML_RUNNER="$work/test-passed" -- ../egress_filter_kernel.sh
check "vm chosen, no kernel" 77 "SKIP: TESSARO_GUEST=vm: no QEMU guest" \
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

# The runners' own last words (hand_back of runner_lib.sh), which the
# stand-ins above repeat: "guest did not boot" only when the guest's log
# lacks the line that starts the test.
# words NAME STARTED PANICKED OUTER_STATUS WANT_STATUS WANT_LINE
words() {
    local rc
    rm -rf "$work/W"
    mkdir -p "$work/W/out"
    : > "$work/W/console.log"
    echo "stage2: start, uptime 1.9" > "$work/W/out/guest.log"
    [ "$2" = no ] || echo "stage2: modules loaded, running test (limit 280s), uptime 3.1" >> "$work/W/out/guest.log"
    # shellcheck disable=SC2016  # the inner shell expands them
    env prog=run-in-vm W="$work/W" timeout_s=300 inner_t=280 \
        bash -c '. "$1"; hand_back "$2" "$3"' _ "$here/runner_lib.sh" "$4" "$3" > /dev/null 2> "$work/words"
    rc=$?
    if [ "$rc" = "$5" ] && [ "$(head -n 1 "$work/words")" = "$6" ]; then
        echo "ok:   the runner's words: $1"
    else
        echo "FAIL: the runner's words: $1: exit $rc (want $5), want '$6', got:"
        sed 's/^/    /' "$work/words"
        failures=$((failures + 1))
    fi
}
words "no boot, a panic" no 1 137 125 "run-in-vm: guest did not boot: its kernel panicked before the test started"
words "no boot, killed at the limit" no 0 124 124 "run-in-vm: guest did not boot: it was killed after 300s before the test started"
words "no boot, ended" no 0 0 125 "run-in-vm: guest did not boot: it ended (exit 0) before the test started"
words "a panic in the test" yes 1 137 125 "run-in-vm: the test started, then the guest stopped without a test status: its kernel panicked"
words "killed in the test" yes 0 124 124 "run-in-vm: the test started, then the guest stopped without a test status: it was killed after 300s"

# run-in-uml.sh runs /usr/bin/linux.uml or UML_KERNEL and nothing else: a
# kernel planted where it once looked next (/tmp/kern/uml, with modules)
# never runs as root.  In a private mount namespace with a /tmp of its own,
# and /usr/bin/linux.uml hidden where the host has it.
# shellcheck disable=SC2016  # the inner shell expands them
planted=$(env -u UML_KERNEL -u UML_MODULES RUNNER="$here/uml/run-in-uml.sh" \
    unshare --mount --propagation private bash -c '
        mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
        [ ! -e /usr/bin/linux.uml ] || mount --bind /dev/null /usr/bin/linux.uml || exit 1
        mkdir -p /tmp/kern/uml/usr/bin /tmp/kern/uml/usr/lib/uml/modules/6.1.0
        : > /tmp/kern/uml/usr/lib/uml/modules/6.1.0/modules.dep
        printf "#!/bin/sh\ntouch /tmp/kern/ran\n" > /tmp/kern/uml/usr/bin/linux.uml
        chmod 755 /tmp/kern/uml/usr/bin/linux.uml
        "$RUNNER" -t 60 -c true 2>&1
        echo "exit $?"
        [ ! -e /tmp/kern/ran ] || echo "the planted kernel ran"' 2>&1)
want_planted="run-in-uml: no UML kernel at '/usr/bin/linux.uml' (Debian package user-mode-linux)
exit 125"
if [ "$planted" = "$want_planted" ]; then
    echo "ok:   a kernel planted under /tmp/kern never runs"
else
    echo "FAIL: a kernel planted under /tmp/kern: want '$want_planted', got:"
    printf '    %s\n' "$planted"
    failures=$((failures + 1))
fi

[ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo "PASS"
