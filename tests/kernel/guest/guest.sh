#!/bin/bash
# Runs a script in a throwaway guest kernel, whichever this machine has:
#
#   guest.sh [runner options] SCRIPT [ARGS...]   run it (the runners' common
#                                                options: -t -m -l -a -e -v -s)
#   guest.sh --which                             print the guest it would use
#                                                (vm or uml) and exit; exit 1
#                                                with the reason when there is
#                                                none, 2 for a bad TESSARO_GUEST
#   guest.sh --kernel                            the same, but print the version
#                                                of the kernel that guest runs
#                                                and where it comes from:
#                                                "6.1.0-58-amd64 (bookworm
#                                                6.1.158-1)", its release and
#                                                package version (and its
#                                                architecture where it is not
#                                                the host's: "6.1.0-58-arm64
#                                                (bookworm 6.1.158-1, arm64)"),
#                                                or "6.1.0 (user-mode Linux)"
#
# TESSARO_GUEST chooses:
#   auto  (default) the QEMU guest with Debian's own kernel (vm/run-in-vm.sh)
#         when QEMU, a static busybox and cpio are installed and the kernel is
#         in its cache or can be fetched into it; else the user-mode Linux
#         guest (uml/run-in-uml.sh) when its kernel is installed
#   vm    the QEMU guest only
#   uml   the user-mode Linux guest only (it panics at boot on CPUs with
#         AMX, and cannot run sanitized binaries)
# TESSARO_VM_SUITE names the Debian release whose kernel the QEMU guest runs
# (default the host's own); set, auto means the QEMU guest only, and uml is
# refused (exit 2 with --which and --kernel, else 125): the user-mode Linux
# guest runs its own kernel only.  TESSARO_GUEST_ARCH (amd64 or arm64;
# default the host's) is the QEMU guest's architecture: another than the
# host's means the QEMU guest only, as TESSARO_VM_SUITE does, with uml
# refused; an unknown one is refused in every case (exit 2 with --which and
# --kernel, else 125).
# Both runners take the same options, print the same way and exit with the
# same statuses (the test's own; 124 for a timeout; 125 when the guest ended
# without a test status), so the test does not know which one it got. One
# line on stderr, "guest: ...", names the one chosen and its kernel.
#
# TESSARO_VM_RUNNER and UML_RUNNER replace the runners, UML_KERNEL the
# user-mode Linux kernel (default /usr/bin/linux.uml).
set -u
here=$(cd "$(dirname "$0")" && pwd)
vm_runner=${TESSARO_VM_RUNNER:-$here/vm/run-in-vm.sh}
uml_runner=${UML_RUNNER:-$here/uml/run-in-uml.sh}
uml_kernel=${UML_KERNEL:-/usr/bin/linux.uml}
choice=${TESSARO_GUEST:-auto}
vm_suite=${TESSARO_VM_SUITE:-}
vm_arch=${TESSARO_GUEST_ARCH:-}
host_arch=$(dpkg --print-architecture 2>/dev/null)
[ "$vm_arch" != "$host_arch" ] || vm_arch=""

# vm_ready: QEMU's tools are here and the kernel is in the cache (fetched
# or read again now if need be), and so is the userland of another
# architecture. Sets vm_kernel, vm_accel, vm_release, vm_version and
# vm_arch (what run-in-vm.sh --prepare prints), or vm_missing; exits as
# for a bad setting when the runner refuses TESSARO_GUEST_ARCH.
vm_ready() {
    local line rc=0 prepared_arch
    vm_missing=""
    line=$("$vm_runner" --prepare 2> "$fetch_log") || rc=$?
    if [ "$rc" = 2 ]; then
        sed 's/^/guest: /' "$fetch_log" >&2
        bad_setting
    fi
    # What a fetch or a build said: a kernel fetched, a userland built, a warning.
    if [ "$rc" = 0 ] && read -r vm_kernel vm_accel vm_release vm_version prepared_arch <<< "$line" &&
        [ -n "$vm_accel" ]; then
        cat "$fetch_log" >&2
        vm_arch=${prepared_arch:-$host_arch}
        [ "$vm_arch" != "$host_arch" ] || vm_arch=""
        return 0
    fi
    vm_missing="no QEMU guest${vm_suite:+ with the kernel of $vm_suite}${vm_arch:+ for $vm_arch}: $(grep -v '^run-in-vm: \(fetching\|reading\|building\|the .* userland of .* is built\)' "$fetch_log" | tail -n 1)"
    return 1
}

# bad_setting: the exit for a setting that names no guest.
bad_setting() {
    case $first_arg in --which|--kernel) exit 2 ;; esac
    exit 125
}

uml_ready() { [ -x "$uml_kernel" ]; }

fetch_log=$(mktemp /tmp/tessaro-guest.XXXXXX)
trap 'rm -f "$fetch_log"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
which=""
first_arg=${1:-}
[ "$choice" = auto ] && [ -n "$vm_suite$vm_arch" ] && choice=vm
if [ "$choice" = uml ] && [ -n "$vm_suite" ]; then
    echo "guest: TESSARO_VM_SUITE=$vm_suite names a kernel for the QEMU guest, but TESSARO_GUEST=uml: the user-mode Linux guest runs its own kernel only" >&2
    bad_setting
fi
if [ "$choice" = uml ] && [ -n "$vm_arch" ]; then
    echo "guest: TESSARO_GUEST_ARCH=$vm_arch names a QEMU guest of another architecture than this host's (${host_arch:-unknown}), but TESSARO_GUEST=uml: the user-mode Linux guest runs the host's own" >&2
    bad_setting
fi
case $choice in
auto)
    if vm_ready; then which=vm
    elif uml_ready; then which=uml; uml_note="user-mode Linux ($vm_missing)"
    else reason="no guest kernel: $vm_missing; no user-mode Linux kernel at $uml_kernel (Debian package user-mode-linux)"
    fi ;;
vm)
    if vm_ready; then which=vm; else reason="TESSARO_GUEST=vm: $vm_missing"; fi ;;
uml)
    if uml_ready; then which=uml; uml_note="user-mode Linux (TESSARO_GUEST=uml)"
    else reason="TESSARO_GUEST=uml: no user-mode Linux kernel at $uml_kernel (Debian package user-mode-linux)"
    fi ;;
*)
    echo "guest: TESSARO_GUEST must be auto, vm or uml, not '$choice'" >&2
    bad_setting ;;
esac

if [ "$which" = vm ]; then
    kernel_version="${vm_kernel##*/vmlinuz-} (${vm_release:--} ${vm_version:--}${vm_arch:+, $vm_arch})"
    described="QEMU ($vm_accel) with Debian's kernel $kernel_version${vm_arch:+ and a userland of $vm_arch}"
elif [ "$which" = uml ]; then
    kernel_version=$("$uml_kernel" --version 2>/dev/null)
    kernel_version="${kernel_version:-of unknown version} (user-mode Linux)"
    described="$uml_note, kernel $kernel_version"
fi
case ${1:-} in
--which|--kernel)
    if [ -z "$which" ]; then echo "$reason"; exit 1; fi
    if [ "$1" = --which ]; then echo "$which"; else echo "$kernel_version"; fi
    exit 0 ;;
esac
if [ -z "$which" ]; then
    echo "guest: $reason" >&2
    exit 125
fi
rm -f "$fetch_log"
trap - EXIT
echo "guest: $described" >&2
if [ "$which" = vm ]; then exec "$vm_runner" "$@"; fi
exec "$uml_runner" "$@"
