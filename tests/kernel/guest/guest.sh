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
#                                                package version, or "6.1.0
#                                                (user-mode Linux)"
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
# guest runs its own kernel only.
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

# vm_ready: QEMU's tools are here and the kernel is in the cache (fetched
# or read again now if need be). Sets vm_kernel, vm_accel, vm_release and
# vm_version (what run-in-vm.sh --prepare prints), or vm_missing.
vm_ready() {
    local t
    vm_missing=""
    for t in qemu-system-x86_64 busybox cpio; do
        command -v "$t" > /dev/null || { vm_missing="no $t (Debian packages qemu-system-x86 busybox-static cpio)"; return 1; }
    done
    if read -r vm_kernel vm_accel vm_release vm_version < <("$vm_runner" --prepare 2> "$fetch_log") &&
        [ -n "$vm_accel" ]; then
        # What a fetch said (at most once a day): what it fetched, a warning.
        cat "$fetch_log" >&2
        return 0
    fi
    vm_missing="no kernel for the QEMU guest${vm_suite:+ from $vm_suite}: $(grep -v '^run-in-vm: \(fetching\|reading\)' "$fetch_log" | tail -n 1)"
    return 1
}

uml_ready() { [ -x "$uml_kernel" ]; }

fetch_log=$(mktemp /tmp/tessaro-guest.XXXXXX)
trap 'rm -f "$fetch_log"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
which=""
[ "$choice" = auto ] && [ -n "$vm_suite" ] && choice=vm
if [ "$choice" = uml ] && [ -n "$vm_suite" ]; then
    echo "guest: TESSARO_VM_SUITE=$vm_suite names a kernel for the QEMU guest, but TESSARO_GUEST=uml: the user-mode Linux guest runs its own kernel only" >&2
    case ${1:-} in --which|--kernel) exit 2 ;; esac
    exit 125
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
    case ${1:-} in --which|--kernel) exit 2 ;; esac
    exit 125 ;;
esac

if [ "$which" = vm ]; then
    kernel_version="${vm_kernel##*/vmlinuz-} (${vm_release:--} ${vm_version:--})"
    described="QEMU ($vm_accel) with Debian's kernel $kernel_version"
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
