#!/bin/bash
# What the QEMU guest's runner settles before it boots (vm/run-in-vm.sh
# --prepare): the kernel of the release asked for, found in its cache with
# its modules under lib/modules or usr/lib/modules, and the accelerator: KVM
# only where a probe guest under it prints the kernel's banner in time,
# emulation everywhere else, and the answer kept for the host's boot (runs
# at the same time probe once).  No guest boots here: each case runs in a private mount namespace whose /dev
# holds a /dev/kvm of its own making (or none), with a stand-in QEMU that
# prints the banner, hangs or fails as told, and an empty kernel in a cache
# of the test's own.
#   vm_prepare_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/skip.sh
. "$here/../../support/skip.sh"
[ "$(id -u)" = 0 ] || skip "the QEMU runner needs root"
command -v unshare > /dev/null || skip "unshare is not installed"

work=$(mktemp -d /tmp/tessaro-vm-prepare.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/bin/qemu-system-x86_64" <<EOF
#!/bin/bash
# Stand-in QEMU: logs that it ran, then does what \$FAKE_QEMU says.
echo probe >> "$work/qemu-calls"
for a; do case \$a in file:*) console=\${a#file:} ;; esac; done
case \$FAKE_QEMU in
banner) echo "Linux version 6.1.0-test" > "\$console" ;;
slow-banner) sleep 2; echo "Linux version 6.1.0-test" > "\$console" ;;
hang) exec sleep 600 ;;
fail) echo "qemu-system-x86_64: failed to initialize kvm: No such device" >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin/qemu-system-x86_64"
# The cache is never read again here: apt must not be called.
mkdir -p "$work/nonet"
for t in apt-get apt-cache; do
    printf '#!/bin/sh\necho "%s: no network in this test" >&2\nexit 100\n' "$t" > "$work/nonet/$t"
    chmod +x "$work/nonet/$t"
    ln -s "../nonet/$t" "$work/bin/$t"
done
failures=0

# cache MODULES: a fresh cache holding a kernel of bookworm (an empty image,
# an empty modules.dep) with its modules under MODULES (lib/modules or
# usr/lib/modules), as the runner leaves it after a fetch (just now, so
# that it is not read again).
entry=$work/cache/linux-image-6.1.0-test_6.1.1-1_amd64
cache() {
    rm -rf "$work/cache"
    mkdir -p "$entry/boot" "$entry/$1/6.1.0-test"
    : > "$entry/boot/vmlinuz-6.1.0-test"
    : > "$entry/$1/6.1.0-test/modules.dep"
    printf '%s\n' "package linux-image-6.1.0-test" "version 6.1.1-1" "arch amd64" "release bookworm" \
        "kernel 6.1.0-test" > "$entry/.complete"
    ln -s "${entry##*/}" "$work/cache/bookworm-amd64"
}

# prepare KVM_DEVICE QEMU [VAR=VALUE...]: runs --prepare twice on the cache
# of $work/cache, release bookworm, with a /dev with or without a kvm node
# (yes|no) and the stand-in QEMU told QEMU (or the real one for "real"),
# one after the other (or both at once with TWICE=together).
# Its output in $got and $work/err, the number of probes in $probes.
prepare() {
    local kvm=$1 qemu=$2 path=$work/bin:$PATH
    shift 2
    rm -f "$work/qemu-calls"
    [ "$qemu" = real ] && path=$work/nonet:$PATH
    # shellcheck disable=SC2016  # the inner shell expands them
    got=$(env -u TESSARO_VM_ACCEL -u TESSARO_GUEST_ARCH TESSARO_VM_SUITE=bookworm "$@" FAKE_QEMU="$qemu" KVM_NODE="$kvm" PATH="$path" \
        TESSARO_VM_CACHE="$work/cache" RUNNER="$here/vm/run-in-vm.sh" unshare --mount --propagation private bash -c '
            mount -t tmpfs -o mode=755 tmpfs /dev || exit 1
            mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/urandom c 1 9 || exit 1
            [ "$KVM_NODE" = no ] || mknod -m 660 /dev/kvm c 10 232 || exit 1
            if [ "${TWICE:-}" = together ]; then
                "$RUNNER" --prepare & first=$!
                "$RUNNER" --prepare && wait "$first"
            else
                "$RUNNER" --prepare && "$RUNNER" --prepare
            fi' 2> "$work/err")
    probes=$(grep -c . "$work/qemu-calls" 2>/dev/null)
}

# check NAME WANT KVM_DEVICE QEMU [VAR=VALUE...]: prepare on a fresh cache
# with the modules under lib/modules; WANT is the accelerator it must print.
check() {
    local name=$1 want=$2
    shift 2
    cache lib/modules
    prepare "$@"
    expect_prepared "$name" "$want"
}

# expect_prepared NAME ACCEL: both runs printed the cached image and ACCEL.
expect_prepared() {
    local name=$1 want=$2 want_lines
    want_lines=$(printf '%s\n' "$entry/boot/vmlinuz-6.1.0-test $want bookworm 6.1.1-1 amd64" \
        "$entry/boot/vmlinuz-6.1.0-test $want bookworm 6.1.1-1 amd64")
    if [ "$got" = "$want_lines" ]; then
        echo "ok:   $name ($want, probes: ${probes:-0})"
    else
        echo "FAIL: $name: want '$want' twice, got:"
        printf '    %s\n' "$got"
        sed 's/^/    stderr: /' "$work/err"
        failures=$((failures + 1))
    fi
}
expect_probes() {
    if [ "${probes:-0}" = "$1" ]; then
        echo "ok:   $2"
    else
        echo "FAIL: $2: ${probes:-0} probe boots, want $1"
        failures=$((failures + 1))
    fi
}

check "no /dev/kvm" tcg no banner
expect_probes 0 "without /dev/kvm nothing is probed"
check "a probe guest prints the banner" kvm yes banner
expect_probes 1 "the answer is kept: the second run does not probe again"
check "a probe guest hangs without a word" tcg yes hang
expect_probes 1 "a hanging probe is ended by its time limit, and its answer kept"
check "QEMU cannot use KVM" tcg yes fail
check "the real QEMU on a /dev/kvm without a driver" tcg yes real
check "TESSARO_VM_ACCEL decides" kvm no hang TESSARO_VM_ACCEL=kvm
expect_probes 0 "a chosen accelerator is not probed"
check "two runs at once" kvm yes slow-banner TWICE=together
expect_probes 1 "two runs at once probe once: the second waits for the first's answer"

# The kernel: Debian 13's packages keep the modules under usr/lib/modules.
cache usr/lib/modules
prepare no banner
expect_prepared "modules under usr/lib/modules" tcg

# expect_refused NAME MESSAGE: --prepare exited 125 with MESSAGE.
expect_refused() {
    if [ -z "$got" ] && grep -qF -- "$2" "$work/err"; then
        echo "ok:   $1"
    else
        echo "FAIL: $1: want exit 125 and '$2', got '$got' and:"
        sed 's/^/    stderr: /' "$work/err"
        failures=$((failures + 1))
    fi
}
cache lib/modules
rm "$entry/lib/modules/6.1.0-test/modules.dep"
prepare no banner
expect_refused "a kernel without modules.dep" "run-in-vm: no $entry/lib/modules/6.1.0-test/modules.dep (remove $entry to fetch it again)"
prepare no banner TESSARO_VM_SUITE=../etc
expect_refused "a release name that is no name" "run-in-vm: TESSARO_VM_SUITE wants a Debian release name such as bookworm, not '../etc'"

[ "$failures" = 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo "PASS"
