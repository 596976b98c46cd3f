#!/usr/bin/env bash
# run-in-vm.sh - run a script as root inside a throwaway QEMU virtual machine
# that boots Debian's own kernel (package linux-image-amd64, or -arm64), with
# the host tree as its root filesystem.
#
# The guest sees the host tree read-only at the same paths through virtio-9p,
# with a tmpfs overlay on top (guest writes are thrown away), and that
# kernel's modules at /lib/modules/<version>. It has no network device
# (-nic none). Guest mounts (bpffs, sysfs, netns ...) are guest-only and never
# touch the host's /sys/fs/bpf or network configuration. A real kernel:
# several CPUs, the BPF JIT, kernel BTF, veth with native XDP, and room for
# the AddressSanitizer shadow; it boots on every x86-64 CPU.
#
# The architecture: TESSARO_GUEST_ARCH, amd64 (qemu-system-x86_64 -M q35,
# console ttyS0) or arm64 (qemu-system-aarch64 -M virt -cpu
# max,pauth-impdef=on, console ttyAMA0); default the host's (dpkg
# --print-architecture); another value exits 2.  A guest of another
# architecture than the host's runs under emulation, with a userland of its
# architecture stacked above the host tree (lowerdir=<userland>:<host
# tree>): the project's paths stay where they are and every program comes
# from the userland, which is built once into the cache (userland.sh beside
# this file says how, and which programs it has); a host program that a test
# runs there is named, not an "Exec format error".
#
# Usage:
#   run-in-vm.sh [options] SCRIPT [ARGS...]   run SCRIPT from its host path
#                                             (executable with #!, else bash)
#   run-in-vm.sh [options] -c 'COMMANDS'      run COMMANDS with bash -c
#   run-in-vm.sh [options] --prepare          run nothing: fetch the kernel
#                                             (and build the userland of
#                                             another architecture) if need
#                                             be, choose the accelerator,
#                                             print "IMAGE kvm|tcg RELEASE
#                                             VERSION ARCH" (the kernel's
#                                             release and package version;
#                                             "- -" with -K); needs no root
#                                             unless it builds
#
# Options (the same as run-in-uml.sh where they mean the same):
#   -t, --timeout SECS   whole-run wall-clock limit (default 300). The test
#                        itself gets SECS-20 (at least SECS/2) inside the guest.
#   -m, --mem SIZE       guest RAM, QEMU syntax (default 1024M)
#   -p, --cpus N         guest CPUs (default 2)
#   -l, --load MODS      comma list of modules to modprobe before the test
#                        (default: veth,sch_ingress,cls_flower,act_pedit,act_csum,act_bpf;
#                        use -l '' for none; repeatable, lists add up)
#   -a, --artifacts DIR  host dir mounted read-write in the guest at the same
#                        path (created if missing); also exported as
#                        $GUEST_ARTIFACTS. With the run's own result dir, the
#                        only host path the guest can write.
#   -e, --env NAME=VAL   extra environment variable for the test (repeatable)
#   -K, --kernel-root DIR  an unpacked kernel package: DIR/boot/vmlinuz-<v> and
#                        DIR/lib/modules/<v> or DIR/usr/lib/modules/<v>
#                        (default: the kernel of $TESSARO_VM_SUITE, below)
#       --accel kvm|tcg  the accelerator (default $TESSARO_VM_ACCEL, else the
#                        probe's answer, see below)
#   -v, --verbose        stream the guest console and boot log to stderr
#   -s, --stats          print wall time and QEMU's peak memory on stderr
#       --keep           keep the temp dir (its path is printed) for debugging
#   -h, --help
#
# The kernel: the one Debian's package linux-image-<arch> depends on in a
# release, $TESSARO_VM_SUITE (bullseye, bookworm, trixie ...; default the
# host's own release, VERSION_CODENAME of /etc/os-release).  It comes from
# Debian's archive at the addresses of the host's own entries for it (those
# whose lists say Origin: Debian, whatever suite name they use: stable,
# bookworm ...), with their components and Signed-By and the release's code
# name as the suite (RELEASE, RELEASE-updates, RELEASE-security), read by
# apt into lists of the fetch's own: the host's sources, lists, cache and
# preferences are left alone and its apt hooks do not run.  The package is
# fetched with `apt-get download`, unpacked with `dpkg-deb -x` and indexed
# with `depmod -b` into the cache, $TESSARO_VM_CACHE (default
# /var/cache/tessaro-vm; about 70 MB to download and 410 MB unpacked per
# kernel), one directory per package version
# (linux-image-6.1.0-58-amd64_6.1.158-1_amd64), and the link
# <release>-<arch> there names the release's current one.  Nothing is
# installed into the host's /boot or /lib/modules and no package is
# registered with dpkg.
#
# When the cache is read again: while the link is less than a day old, a
# run takes its kernel without a look at the network.  After that, the next
# run reads the release's package lists again (about 10 MB) and fetches the
# kernel they name when it is a new version (a new upload under the same
# ABI name too), then removes the release's older versions that no run is
# using.  Where the lists cannot be read (without a network apt gives up
# within a minute), the cached kernel is kept for another day with a
# warning; with none cached, the run fails (exit 125).  `rm
# $TESSARO_VM_CACHE/<release>-<arch>` makes the next run look at once; `rm -rf $TESSARO_VM_CACHE` gives the space
# back.  Concurrent runs wait for one fetch under the cache's lock.
# (kernel_fetch.sh beside this file does all of this.)
#
# The accelerator: KVM only where a guest under it really starts. On some
# hosts /dev/kvm exists, yet a nested guest prints nothing and spins. A probe
# boots the kernel under KVM for at most 15 s and looks for its banner; its
# answer is kept in the cache (written under its lock) for the host's
# current boot. Without a usable /dev/kvm, and for another architecture
# than the host's, the guest runs under emulation (TCG): slower, but
# everywhere.
#
# Output: the test's stdout goes to stdout and its stderr to stderr (copied
# out after the guest halts; stdin is /dev/null). Harness messages go to
# stderr, prefixed "run-in-vm:".
# Exit status: the test's exit status; 124 if the test (or the whole guest)
# hit the timeout; 125 if the harness or guest failed before a status was
# recorded (the tail of the guest console is printed on stderr).
#
# The test sees a clean environment: PATH HOME=/root TERM=dumb LANG=C.UTF-8
# USER LOGNAME IN_GUEST=1, GUEST_ARTIFACTS with -a, and the -e values.
#
# Host needs: qemu-system-x86 (or qemu-system-arm) busybox-static cpio kmod
# (the guest's initramfs and modules), apt and dpkg (the kernel), coreutils
# and util-linux (timeout, setsid, flock), debootstrap for the userland of
# another architecture, plus the tools the test itself runs.  Its temporary
# files (the run's directory under /tmp, a fetch's or a build's under the
# cache) go on every way out: its end, an error, INT, TERM.

# Everything runs inside main, so bash has parsed the whole file before it
# acts: editing or replacing this script during a run cannot derail it.
# shellcheck source-path=SCRIPTDIR
main() {
set -euo pipefail

prog=run-in-vm
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=../runner_lib.sh
. "$here/../runner_lib.sh"
# shellcheck source=kernel_fetch.sh
. "$here/kernel_fetch.sh"
# shellcheck source=userland.sh
. "$here/userland.sh"

# The system's own paths and the guest's architecture, here alone.
os_release=/etc/os-release
kvm_dev=/dev/kvm
boot_id_file=/proc/sys/kernel/random/boot_id
# arch_of ARCH: what differs per architecture: QEMU and its package, the
# machine, the CPU under emulation, the kernel's console, and the ELF
# machine number of its programs (hexadecimal).  Returns 1 for another.
arch_of() {
    case $1 in
    # Without ERMS under emulation: a kernel that sees it copies and clears
    # memory with "rep movsb/stosb", which QEMU emulates a byte at a time
    # (Debian 11's kernel ran every test 2.5 times as slowly, 6.1's bulk
    # copies 6 times); without it the kernel takes its quadword loops.
    # FSRM goes with it: Debian 13's QEMU offers it, and 5.10 and 6.1 hang
    # at boot on a CPU with FSRM but not ERMS.
    amd64) qemu=qemu-system-x86_64 qemu_package=qemu-system-x86 machine=q35 tcg_cpu=max,-erms,-fsrm
           console=ttyS0 elf_machine=3e ;;
    # Debian's arm64 kernel is a plain Image that QEMU boots without
    # firmware.  pauth-impdef=on: pointer authentication by QEMU's own cheap
    # algorithm (the architected one makes a boot 2.7 times as slow).
    arm64) qemu=qemu-system-aarch64 qemu_package=qemu-system-arm machine=virt,gic-version=max
           tcg_cpu=max,pauth-impdef=on console=ttyAMA0 elf_machine=b7 ;;
    *) return 1 ;;
    esac
}
host_arch=$(dpkg --print-architecture 2>/dev/null) ||
    die "cannot tell this host's architecture (dpkg --print-architecture; Debian package dpkg)"
host_elf_machine=""
if arch_of "$host_arch"; then host_elf_machine=$elf_machine; fi
arch=${TESSARO_GUEST_ARCH:-$host_arch}
# A setting no guest can have: exit 2, as guest.sh does for one.
arch_of "$arch" || { echo "$prog: TESSARO_GUEST_ARCH must be amd64 or arm64, not '$arch'" >&2; exit 2; }
kernel_meta=linux-image-$arch

runner_defaults
runner_traps
cpus=2
default_mods=veth,sch_ingress,cls_flower,act_pedit,act_csum,act_bpf
cache=${TESSARO_VM_CACHE:-/var/cache/tessaro-vm}
kroot=""
suite=${TESSARO_VM_SUITE:-}
accel=${TESSARO_VM_ACCEL:-}
prepare_only=0
while [ $# -gt 0 ]; do
    case $1 in
        -p|--cpus) cpus=${2:?}; shift 2 ;;
        -K|--kernel-root) kroot=${2:?}; shift 2 ;;
        --accel) accel=${2:?}; shift 2 ;;
        --prepare) prepare_only=1; cmd=: ; shift ;;   # no test: cmd only stands for one
        *) if common_option "$@"; then shift "$took"; else shift "$took"; break; fi ;;
    esac
done
[ "$mods_set" = 1 ] || mods=$default_mods
check_common "$@"
[[ $cpus =~ ^[1-9][0-9]*$ ]] || die "--cpus wants a positive integer"
case $accel in ""|kvm|tcg) ;; *) die "--accel wants kvm or tcg" ;; esac
if [ "$accel" = kvm ] && [ "$arch" != "$host_arch" ]; then
    die "KVM runs guests of this host's architecture ($host_arch) only, not $arch: leave TESSARO_VM_ACCEL unset or make it tcg"
fi
for t in "$qemu:$qemu_package" busybox:busybox-static cpio:cpio gzip:gzip \
         modprobe:kmod depmod:kmod timeout:coreutils setsid:util-linux flock:util-linux; do
    command -v "${t%%:*}" >/dev/null || die "missing host tool '${t%%:*}' (Debian package ${t#*:})"
done
busybox_bin=$(command -v busybox)
# The initramfs holds no libraries: its busybox must be a static one.
if ldd "$busybox_bin" >/dev/null 2>&1; then
    die "$busybox_bin is not statically linked (Debian package busybox-static)"
fi

release=- kpkgver=-
if [ -z "$kroot" ]; then
    [ -n "$suite" ] || suite=$(host_release "$os_release")
    [[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || die "TESSARO_VM_SUITE wants a Debian release name such as bookworm, not '$suite'"
    for t in apt-get:apt apt-cache:apt dpkg-deb:dpkg; do
        command -v "${t%%:*}" >/dev/null || die "no ${t%%:*} to fetch the kernel of $suite (Debian package ${t#*:})"
    done
    release_kernel "$cache" "$suite" "$arch" "$kernel_meta"
    release=$suite
    fix_hint="remove $kroot to fetch it again"
else
    fix_hint="a kernel package unpacked with dpkg-deb -x"
fi
find_kernel "$kroot" || die "$find_error ($fix_hint)"
[ -f "$moddir/modules.dep" ] || die "no $moddir/modules.dep ($fix_hint)"
# The userland: the host tree's own, or for another architecture a root of
# that architecture's programs stacked above it (userland.sh).
uroot=""
initrd_busybox=$busybox_bin
if [ "$arch" != "$host_arch" ]; then
    release_userland "$cache/userland" "${suite:-$(host_release "$os_release")}" "$arch"
    initrd_busybox=$uroot/bin/busybox
fi
[ -n "$accel" ] || probe_accel
if [ "$prepare_only" = 1 ]; then echo "$kernel $accel $release $kpkgver $arch"; exit 0; fi
need_root
case $accel in kvm) cpu=host ;; tcg) cpu=$tcg_cpu ;; esac

make_workdir

mkdir -p "$W/out" "$W/initrd/bin" "$W/initrd/mods"
test_command /vm
{
    inside=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/guest_inside.sh
    declare -p mods artifacts inner_t envs RUN moddir kver inside arch host_arch host_elf_machine uroot
    CWD=$PWD; declare -p CWD
} > "$W/vars"
make_initramfs
write_stage2
boot_and_collect
}

# host_release OS_RELEASE: the host's own Debian release (its code name).
host_release() {
    local codename
    # shellcheck source=/dev/null  # the host's os-release
    codename=$(. "$1" 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot tell this host's Debian release from $1: set TESSARO_VM_SUITE"
    echo "$codename"
}

# probe_accel: sets accel to kvm or tcg. KVM counts only when a guest under
# it prints the kernel's banner within 15 s; the answer is kept for this
# boot of the host (its boot id), so the probe runs once per boot: under
# the cache's lock, so that runs at the same time probe once and each reads
# a whole answer.  KVM runs guests of the host's own architecture only.
probe_accel() {
    local boot mark lockfd probe
    accel=tcg
    [ "$arch" = "$host_arch" ] || return 0
    if [ ! -r "$kvm_dev" ] || [ ! -w "$kvm_dev" ]; then return; fi
    boot=$(cat "$boot_id_file" 2>/dev/null || echo unknown)
    mark=$cache/accel-$boot
    if [ -f "$mark" ]; then accel=$(cat "$mark"); return; fi
    cache_ok "$cache"
    exec {lockfd}>> "$cache/.fetch.lock"
    flock "$lockfd"
    if [ -f "$mark" ]; then
        accel=$(cat "$mark")
    else
        new_scratch probe "/tmp/$prog-probe.XXXXXX"
        bounded 15 "$qemu" -machine "$machine,accel=kvm" -cpu host -m 256 -nic none \
            -display none -monitor none -no-reboot -serial "file:$probe/console" -kernel "$kernel" \
            -append "console=$console panic=-1" </dev/null >/dev/null 2>&1 || true
        grep -q 'Linux version' "$probe/console" 2>/dev/null && accel=kvm
        rm -f "$cache"/accel-*
        echo "$accel" > "$mark.new"
        mv -f "$mark.new" "$mark"
    fi
    exec {lockfd}>&-
}

# initramfs_base DIR BUSYBOX MODULE...: DIR gets BUSYBOX (a static one: the
# initramfs holds no libraries) at bin/busybox and the MODULEs with what
# they depend on, in load order (mods/order); DIR.view and DIR.modules are
# its scratch.  modprobe --show-depends takes one module per call.
initramfs_base() {
    local dir=$1 m ko name
    mkdir -p "$dir/bin" "$dir/mods"
    cp "$2" "$dir/bin/busybox"
    shift 2
    module_view "$dir.view" "$kver" "$moddir"
    for m; do
        modprobe -d "$dir.view" -S "$kver" --show-depends "$m" 2>/dev/null || true
    done | awk '$1 == "insmod" && !seen[$2]++ {print $2}' > "$dir.modules"
    [ -s "$dir.modules" ] || die "cannot resolve the modules $* of $kver in $moddir"
    # busybox's insmod takes plain modules only: compressed ones (xz since
    # Debian 13) are unpacked here, by the host's busybox.
    while read -r ko; do
        name=${ko##*/}
        case $name in
            *.ko) cp "$ko" "$dir/mods/$name" ;;
            *.ko.xz) "$busybox_bin" xzcat "$ko" > "$dir/mods/${name%.xz}" ;;
            *.ko.gz) "$busybox_bin" zcat "$ko" > "$dir/mods/${name%.gz}" ;;
            *.ko.zst) zstd -q -d -c "$ko" > "$dir/mods/${name%.zst}" ;;
            *) die "module $ko: unknown compression" ;;
        esac || die "cannot unpack module $ko"
        echo "${name%.ko*}.ko"
    done < "$dir.modules" > "$dir/mods/order"
}

# pack_initramfs DIR OUT: DIR as a gzipped cpio archive.
pack_initramfs() {
    (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) > "$2"
}

# initramfs_head: how every init of the initramfs starts: proc, sysfs,
# devtmpfs, the modules, and mount9p TAG DIR OPTIONS, which waits for the
# virtio device (it may still be probing).
initramfs_head() {
    cat <<'EOF'
#!/bin/busybox sh
B=/bin/busybox
fail() { echo "init: $*"; $B sync; $B poweroff -f; }
$B mkdir -p /proc /sys /dev /ro /rw /ul /newroot /tmp
$B mount -t proc proc /proc; $B mount -t sysfs sys /sys; $B mount -t devtmpfs dev /dev
for m in $($B cat /mods/order); do $B insmod "/mods/$m" || fail "insmod $m"; done
o=trans=virtio,version=9p2000.L,msize=524288
mount9p() {
    n=0
    until $B mount -t 9p -o "$3" "$1" "$2" 2>/tmp/merr; do
        n=$((n + 1))
        [ $n -lt 100 ] || fail "mount $1: $($B cat /tmp/merr)"
        $B sleep 0.1
    done
}
EOF
}

# The initramfs of a test run: the modules that reach the 9p root, and an
# init (stage 1) that mounts the host tree read-only, below the userland of
# another architecture when there is one, with a tmpfs overlay on top, the
# run's dir at /vm and the artifacts dir, then switches into that root and
# runs stage 2.
make_initramfs() {
    initramfs_base "$W/initrd" "$initrd_busybox" virtio_pci 9pnet_virtio 9p overlay
    {
        initramfs_head
        echo "ART=$artifacts"
        echo "UL=${uroot:+1}"
        cat <<'EOF'
mount9p hostroot /ro "ro,$o,cache=loose"
lower=/ro
if [ -n "$UL" ]; then mount9p userland /ul "ro,$o,cache=loose"; lower=/ul:/ro; fi
$B mount -t tmpfs -o mode=755 tmpfs /rw
$B mkdir -p /rw/upper /rw/work
$B mount -t overlay overlay -o "lowerdir=$lower,upperdir=/rw/upper,workdir=/rw/work" /newroot || fail "overlay"
# The userland's package database is its own: none of the host's files
# there may show through where it has none (dpkg -i reads them all).
if [ -n "$UL" ]; then
    $B mkdir -p /rw/dpkg/upper /rw/dpkg/work
    $B mount -t overlay overlay -o "lowerdir=/ul/var/lib/dpkg,upperdir=/rw/dpkg/upper,workdir=/rw/dpkg/work" \
        /newroot/var/lib/dpkg || fail "overlay /var/lib/dpkg"
fi
$B mkdir -p /newroot/vm
$B mount -t 9p -o "$o" run /newroot/vm || fail "mount the run dir"
if [ -n "$ART" ]; then
    $B mkdir -p "/newroot$ART"
    $B mount -t 9p -o "$o" art "/newroot$ART" || fail "mount the artifacts dir"
fi
$B umount /sys /proc /dev
exec $B switch_root /newroot /bin/bash /vm/stage2
EOF
    } > "$W/initrd/init"
    chmod 755 "$W/initrd/init"
    pack_initramfs "$W/initrd" "$W/initrd.gz"
}

# Stage 2: PID 1 inside the overlay root. Fresh proc, sysfs and devtmpfs
# (the 9p root shows the host's), the kernel's modules, the test with a
# timeout, then power off.  Over the userland of another architecture, a
# program of the host's (one that userland lacks, showing through from the
# host tree) ends with a line that names it.
write_stage2() {
    cat > "$W/stage2" <<'EOF'
set +e
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
exec >> /vm/out/guest.log 2>&1
halt_now() { sync; echo o > /proc/sysrq-trigger; sleep 10; }
. /vm/vars
mount -n -t proc proc /proc
read -r up _ < /proc/uptime; echo "stage2: start, uptime $up"
mount -n -t devtmpfs devtmpfs /dev
. "$inside"
guest_mounts vm
# the guest kernel's modules, where the host has none of that version
if [ ! -f "/lib/modules/$kver/modules.dep" ]; then
    mkdir -p "/lib/modules/$kver" && mount -n --bind "$moddir" "/lib/modules/$kver"
fi
[ -z "$uroot" ] || host_programs_named "$host_elf_machine" /vm/host-program
load_modules /vm/out
run_test /vm/out
halt_now
EOF
    if [ -n "$uroot" ]; then
        cat > "$W/host-program" <<EOF
#!/bin/sh
echo "$prog: \$1 is a program of the host ($host_arch), which this $arch guest cannot run: $(userland_hint)" >&2
exit 126
EOF
        chmod 755 "$W/host-program"
    fi
}

# fsdev ID PATH EXTRA TAG: a virtio-9p export. multidevs=remap keeps inode
# numbers of different host filesystems apart (else the guest's /proc and
# /sys mount points collide with files of the root).
fsdev() {
    echo "-fsdev local,id=$1,path=$2,security_model=none,multidevs=remap$3"
    echo "-device virtio-9p-pci,fsdev=$1,mount_tag=$4"
}

# sample_mem PID: QEMU's peak resident memory (VmHWM only grows), kept in
# $W/peakmem while it runs.
sample_mem() {
    local q hwm
    while kill -0 "$1" 2>/dev/null; do
        # A process's name is kept to 15 characters.
        q=$(pgrep -g "$1" -x "${qemu:0:15}" 2>/dev/null | head -n 1) || true
        if [ -n "$q" ]; then
            hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$q/status" 2>/dev/null)
            [ -n "$hwm" ] && echo "$hwm" > "$W/peakmem"
        fi
        sleep 0.5
    done
}

# guest_args INITRD CONSOLE_LOG KERNEL_ARGS: sets qargs, QEMU's options for
# a guest of $arch that boots the kernel with INITRD and KERNEL_ARGS, its
# console into CONSOLE_LOG, without a network device, display or monitor.
guest_args() {
    qargs=(-machine "$machine,accel=$accel" -cpu "$cpu" -smp "$cpus" -m "$mem" -no-reboot -nic none
           -display none -monitor none -serial "file:$2"
           -kernel "$kernel" -initrd "$1" -append "console=$console panic=-1 $3")
}

boot_and_collect() {
    local start end outer_rc panicked
    guest_args "$W/initrd.gz" "$W/console.log" "oops=panic loglevel=$((verbose ? 6 : 3)) rdinit=/init"
    # Word splitting is meant: fsdev prints whole option words, and the paths
    # are free of white space.
    # shellcheck disable=SC2207
    qargs+=($(fsdev r / ,readonly=on hostroot) $(fsdev w "$W" "" run))
    if [ -n "$uroot" ]; then
        # shellcheck disable=SC2207
        qargs+=($(fsdev u "$uroot" ,readonly=on userland))
    fi
    if [ -n "$artifacts" ]; then
        # shellcheck disable=SC2207
        qargs+=($(fsdev a "$artifacts" "" art))
    fi
    start=$(date +%s.%N)
    (
        exec 3>&-
        exec setsid timeout -k 5 "$timeout_s" "$qemu" "${qargs[@]}" \
            < /dev/null > "$W/qemu.log" 2>&1
    ) &
    guest_pid=$!
    start_watchers
    set +e
    { wait "$guest_pid"; outer_rc=$?; } 2>/dev/null
    end=$(date +%s.%N)
    stop_watchers

    if [ "$stats" = 1 ]; then
        stats_line=$(printf '%s: stats: wall %.2fs, peak host memory ~%s MiB (QEMU peak RSS), guest mem=%s, accel=%s' \
            "$prog" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
            "$(( $(cat "$W/peakmem" 2>/dev/null || echo 0) / 1024 ))" "$mem" "$accel")
    fi
    panicked=0
    grep -q 'Kernel panic' "$W/console.log" 2>/dev/null && panicked=1
    hand_back "$outer_rc" "$panicked" qemu "$W/qemu.log"
}

main "$@"
# shellcheck disable=SC2317  # main never returns: this guards a main that one day does
exit $?
