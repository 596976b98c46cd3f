#!/usr/bin/env bash
# run-in-vm.sh - run a script as root inside a throwaway QEMU virtual machine
# that boots Debian's own x86-64 kernel (package linux-image-amd64), with the
# host tree as its root filesystem.
#
# The guest sees the host tree read-only at the same paths through virtio-9p,
# with a tmpfs overlay on top (guest writes are thrown away), and that
# kernel's modules at /lib/modules/<version>. It has no network device
# (-nic none). Guest mounts (bpffs, sysfs, netns ...) are guest-only and never
# touch the host's /sys/fs/bpf or network configuration. A real x86-64
# kernel: several CPUs, the BPF JIT, kernel BTF, veth with native XDP, and
# room for the AddressSanitizer shadow; it boots on every x86-64 CPU.
#
# Usage:
#   run-in-vm.sh [options] SCRIPT [ARGS...]   run SCRIPT from its host path
#                                             (executable with #!, else bash)
#   run-in-vm.sh [options] -c 'COMMANDS'      run COMMANDS with bash -c
#   run-in-vm.sh [options] --fetch            only make sure the kernel is in
#                                             the cache; print its image path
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
#                        DIR/lib/modules/<v> (default $TESSARO_VM_CACHE/kernel)
#       --accel kvm|tcg  the accelerator (default $TESSARO_VM_ACCEL, else the
#                        probe's answer, see below)
#   -v, --verbose        stream the guest console and boot log to stderr
#   -s, --stats          print wall time and QEMU's peak memory on stderr
#       --keep           keep the temp dir (its path is printed) for debugging
#   -h, --help
#
# The kernel cache, $TESSARO_VM_CACHE (default /var/cache/tessaro-vm): on
# first use the current linux-image-amd64 kernel package is fetched with
# `apt-get download`, unpacked with `dpkg-deb -x` and indexed with `depmod -b`
# into $TESSARO_VM_CACHE/kernel (about 70 MB to download, 410 MB unpacked).
# Nothing is installed into the host's /boot or /lib/modules and no package
# is registered with dpkg. `rm -rf $TESSARO_VM_CACHE` gives the space back.
#
# The accelerator: KVM only where a guest under it really starts. On some
# hosts /dev/kvm exists, yet a nested guest prints nothing and spins. A probe
# boots the kernel under KVM for at most 15 s and looks for its banner; its
# answer is kept in the cache for the host's current boot. Without a usable
# /dev/kvm the guest runs under emulation (TCG): slower, but everywhere.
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
# Host needs: qemu-system-x86 busybox-static cpio kmod (the guest's
# initramfs and modules), apt and dpkg (the kernel, once), coreutils and
# util-linux (timeout, setsid, flock), plus the tools the test itself runs.

# Everything runs inside main, so bash has parsed the whole file before it
# acts: editing or replacing this script during a run cannot derail it.
main() {
set -euo pipefail

prog=run-in-vm
die() { echo "$prog: $*" >&2; exit 125; }
usage() { sed -n '2,/^$/{s/^# \{0,1\}//;p}' "$0"; }

timeout_s=300
mem=1024M
cpus=2
default_mods=veth,sch_ingress,cls_flower,act_pedit,act_csum,act_bpf
mods_set=0
mods=""
artifacts=""
cache=${TESSARO_VM_CACHE:-/var/cache/tessaro-vm}
kroot=""
accel=${TESSARO_VM_ACCEL:-}
verbose=0
stats=0
keep=0
fetch_only=0
cmd=""
envs=()

while [ $# -gt 0 ]; do
    case $1 in
        -t|--timeout) timeout_s=${2:?}; shift 2 ;;
        -m|--mem) mem=${2:?}; shift 2 ;;
        -p|--cpus) cpus=${2:?}; shift 2 ;;
        -l|--load) mods_set=1; mods="${mods:+$mods,}$2"; shift 2 ;;
        -a|--artifacts) artifacts=${2:?}; shift 2 ;;
        -e|--env)
            [[ ${2:-} == [A-Za-z_]*=* ]] || die "--env wants NAME=VALUE, got '${2:-}'"
            envs+=("$2"); shift 2 ;;
        -K|--kernel-root) kroot=${2:?}; shift 2 ;;
        --accel) accel=${2:?}; shift 2 ;;
        --fetch) fetch_only=1; shift ;;
        -c) cmd=${2:?}; shift 2 ;;
        -v|--verbose) verbose=1; shift ;;
        -s|--stats) stats=1; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; break ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) break ;;
    esac
done
[ "$mods_set" = 1 ] || mods=$default_mods
[ -n "$kroot" ] || kroot=$cache/kernel

if [ "$fetch_only" = 0 ] && [ -z "$cmd" ]; then
    [ $# -ge 1 ] || { usage >&2; exit 125; }
    script=$1; shift
    [ -f "$script" ] && [ -r "$script" ] || die "no readable script '$script'"
fi
[[ $timeout_s =~ ^[0-9]+$ ]] && [ "$timeout_s" -ge 10 ] || die "--timeout wants an integer >= 10"
[[ $cpus =~ ^[1-9][0-9]*$ ]] || die "--cpus wants a positive integer"
case $accel in ""|kvm|tcg) ;; *) die "--accel wants kvm or tcg" ;; esac
[ "$(id -u)" = 0 ] || die "must run as root (the guest runs the host tree as root)"
for t in qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio gzip:gzip \
         modprobe:kmod depmod:kmod timeout:coreutils setsid:util-linux flock:util-linux; do
    command -v "${t%%:*}" >/dev/null || die "missing host tool '${t%%:*}' (Debian package ${t#*:})"
done
busybox_bin=$(command -v busybox)
# The initramfs holds no libraries: its busybox must be a static one.
if ldd "$busybox_bin" >/dev/null 2>&1; then
    die "$busybox_bin is not statically linked (Debian package busybox-static)"
fi

ensure_kernel
if [ "$fetch_only" = 1 ]; then echo "$kernel"; exit 0; fi
[ -n "$accel" ] || accel=$(probe_accel)
case $accel in kvm) cpu=host ;; tcg) cpu=max ;; esac

for d in "$artifacts"; do  # it becomes a QEMU option value
    [[ $d != *[,[:space:]]* ]] || die "path '$d' must not contain commas or spaces"
done
if [ -n "$artifacts" ]; then
    mkdir -p "$artifacts"; artifacts=$(cd "$artifacts" && pwd)
fi
inner_t=$((timeout_s - 20)); [ $inner_t -ge $((timeout_s / 2)) ] || inner_t=$((timeout_s / 2))

W=$(mktemp -d /tmp/run-in-vm.XXXXXX)
vm_pid=""
tail_pid=""
sampler_pid=""
trap cleanup EXIT
exec 3>&2
trap 'echo "$prog: interrupted" >&3; exit 130' INT TERM

mkdir -p "$W/out" "$W/initrd/bin" "$W/initrd/mods"
if [ -n "$cmd" ]; then
    printf '#!/bin/bash\n%s\n' "$cmd" > "$W/test"
    chmod 755 "$W/test"
    RUN=(/vm/test)
else
    script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
    if [ -x "$script" ] && [ "$(head -c2 "$script")" = '#!' ]; then
        RUN=("$script" "$@")
    else
        RUN=(bash "$script" "$@")
    fi
fi
{
    declare -p mods artifacts inner_t envs RUN moddir kver
    CWD=$PWD; declare -p CWD
} > "$W/vars"
make_initramfs
write_stage2
boot_and_collect
}

# ensure_kernel: sets kernel (the image), kver and moddir, fetching the
# package into $kroot first when it holds no kernel yet. Concurrent runs
# wait for one fetch under the cache's lock.
ensure_kernel() {
    if ! ls "$kroot"/boot/vmlinuz-* >/dev/null 2>&1; then
        mkdir -p "$(dirname "$kroot")"
        exec 9>>"$(dirname "$kroot")/.fetch.lock"
        flock 9
        ls "$kroot"/boot/vmlinuz-* >/dev/null 2>&1 || fetch_kernel
        exec 9>&-
    fi
    kernel=$(ls -1v "$kroot"/boot/vmlinuz-* | tail -n 1)
    [ -r "$kernel" ] || die "cannot read kernel image '$kernel'"
    kver=${kernel##*/vmlinuz-}
    moddir=$kroot/lib/modules/$kver
    [ -f "$moddir/modules.dep" ] || die "no $moddir/modules.dep for $kernel (remove $kroot to fetch it again)"
}

# fetch_kernel: the package linux-image-amd64 points at, unpacked into a
# fresh directory beside $kroot and moved into place only when complete.
fetch_kernel() {
    local pkg tmp v
    command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
        die "no kernel in $kroot and no apt-get/dpkg-deb to fetch one"
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$pkg" ] || die "cannot resolve the package linux-image-amd64 (run apt-get update first)"
    echo "$prog: fetching $pkg into $kroot (once)" >&2
    tmp=$(mktemp -d "$(dirname "$kroot")/.fetch.XXXXXX")
    if ! (cd "$tmp" && apt-get download -q "$pkg" > download.log 2>&1); then
        sed "s/^/$prog: /" "$tmp/download.log" >&2
        rm -rf -- "$tmp"
        die "apt-get download $pkg failed"
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/root" || { rm -rf -- "$tmp"; die "dpkg-deb -x failed"; }
    v=$(ls "$tmp/root/lib/modules" | head -n 1)
    depmod -b "$tmp/root" "$v" || { rm -rf -- "$tmp"; die "depmod failed"; }
    rm -rf --one-file-system -- "$kroot"
    mv "$tmp/root" "$kroot"
    rm -rf -- "$tmp"
}

# probe_accel: prints kvm or tcg. KVM counts only when a guest under it
# prints the kernel's banner within 15 s; the answer is kept for this boot
# of the host (its boot id), so the probe runs once per boot.
probe_accel() {
    local boot mark con
    if [ ! -r /dev/kvm ] || [ ! -w /dev/kvm ]; then echo tcg; return; fi
    boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
    mark=$cache/accel-$boot
    if [ -f "$mark" ]; then cat "$mark"; return; fi
    con=$(mktemp /tmp/run-in-vm-probe.XXXXXX)
    timeout -k 2 15 qemu-system-x86_64 -machine q35,accel=kvm -cpu host -m 256 -nic none \
        -display none -monitor none -no-reboot -serial "file:$con" -kernel "$kernel" \
        -append "console=ttyS0 panic=-1" </dev/null >/dev/null 2>&1 || true
    local answer=tcg
    grep -q 'Linux version' "$con" && answer=kvm
    rm -f "$con"
    rm -f "$cache"/accel-*
    echo "$answer" > "$mark"
    echo "$answer"
}

cleanup() {
    local rc=$?
    set +e
    trap - EXIT INT TERM
    # $vm_pid leads its own process group (setsid below) holding timeout and
    # QEMU: the group goes as one.
    [ -n "$vm_pid" ] && kill -KILL -- "-$vm_pid" 2>/dev/null
    for p in $sampler_pid $tail_pid $vm_pid; do kill -KILL "$p" 2>/dev/null; done
    for p in $sampler_pid $tail_pid $vm_pid; do wait "$p" 2>/dev/null; done
    if [ "$keep" = 1 ]; then
        echo "$prog: kept $W" >&2
    else
        rm -rf --one-file-system -- "$W"
    fi
    exit $rc
}

# The initramfs: a static busybox and the modules that reach the 9p root,
# in load order. modprobe --show-depends takes one module per call.
make_initramfs() {
    cp "$busybox_bin" "$W/initrd/bin/busybox"
    local m ko
    for m in virtio_pci 9pnet_virtio 9p overlay; do
        modprobe -d "$kroot" -S "$kver" --show-depends "$m" 2>/dev/null || true
    done | awk '$1 == "insmod" && !seen[$2]++ {print $2}' > "$W/modlist"
    [ -s "$W/modlist" ] || die "cannot resolve the 9p modules of $kver in $moddir"
    while read -r ko; do
        cp "$ko" "$W/initrd/mods/"
        echo "${ko##*/}"
    done < "$W/modlist" > "$W/initrd/mods/order"
    {
        echo '#!/bin/busybox sh'
        echo "ART=$artifacts"
        cat <<'EOF'
# Stage 1: PID 1 in the initramfs. Mounts the host tree read-only with a
# tmpfs overlay on top, the run's dir at /vm and the artifacts dir, then
# switches into that root and runs stage 2.
B=/bin/busybox
fail() { echo "init: $*"; $B sync; $B poweroff -f; }
$B mkdir -p /proc /sys /dev /ro /rw /newroot /tmp
$B mount -t proc proc /proc; $B mount -t sysfs sys /sys; $B mount -t devtmpfs dev /dev
for m in $($B cat /mods/order); do $B insmod "/mods/$m" || fail "insmod $m"; done
o=trans=virtio,version=9p2000.L,msize=524288
n=0
until $B mount -t 9p -o "ro,$o,cache=loose" hostroot /ro 2>/tmp/merr; do
    # the virtio device may still be probing
    n=$((n + 1))
    [ $n -lt 100 ] || fail "mount the host root: $($B cat /tmp/merr)"
    $B sleep 0.1
done
$B mount -t tmpfs -o mode=755 tmpfs /rw
$B mkdir -p /rw/upper /rw/work
$B mount -t overlay overlay -o lowerdir=/ro,upperdir=/rw/upper,workdir=/rw/work /newroot || fail "overlay"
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
    (cd "$W/initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$W/initrd.gz"
}

# Stage 2: PID 1 inside the overlay root. Fresh proc, sysfs and devtmpfs
# (the 9p root shows the host's), the kernel's modules, the test with a
# timeout, then power off.
write_stage2() {
    cat > "$W/stage2" <<'EOF'
set +e
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
exec >> /vm/out/guest.log 2>&1
halt_now() { sync; echo o > /proc/sysrq-trigger; sleep 10; }
. /vm/vars
read -r up _ < /proc/uptime 2>/dev/null; echo "stage2: start, uptime $up"
mount -n -t proc proc /proc
mount -n -t devtmpfs devtmpfs /dev
mount -n -t sysfs sysfs /sys
mount -n -t tmpfs -o mode=755 tmpfs /run
mkdir -p /dev/pts /dev/shm /run/lock
mount -n -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
mount -n -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -sf /proc/self/fd /dev/fd; ln -sf fd/0 /dev/stdin; ln -sf fd/1 /dev/stdout; ln -sf fd/2 /dev/stderr
[ -e /dev/ptmx ] || ln -sf pts/ptmx /dev/ptmx
# the guest kernel's modules, where the host has none of that version
if [ ! -f "/lib/modules/$kver/modules.dep" ]; then
    mkdir -p "/lib/modules/$kver" && mount -n --bind "$moddir" "/lib/modules/$kver"
fi
hostname vm
ip link set lo up 2>/dev/null
: > /vm/out/modules.log
IFS=, read -r -a modlist <<< "$mods"
for m in "${modlist[@]}"; do
    [ -n "$m" ] || continue
    msg=$(modprobe "$m" 2>&1) || echo "modprobe $m failed: $msg" >> /vm/out/modules.log
done
testenv=(PATH="$PATH" HOME=/root TERM=dumb LANG=C.UTF-8 USER=root LOGNAME=root IN_GUEST=1)
[ -n "$artifacts" ] && testenv+=(GUEST_ARTIFACTS="$artifacts")
testenv+=("${envs[@]}")
cd "$CWD" 2>/dev/null || cd /
read -r up _ < /proc/uptime; echo "stage2: modules loaded, running test (limit ${inner_t}s), uptime $up"
timeout -k 5 "$inner_t" env -i "${testenv[@]}" "${RUN[@]}" \
    > /vm/out/stdout 2> /vm/out/stderr < /dev/null
rc=$?
echo "$rc" > /vm/out/rc
read -r up _ < /proc/uptime; echo "stage2: test exited $rc, uptime $up"
cd /
halt_now
EOF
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
        q=$(pgrep -g "$1" -x qemu-system-x86 2>/dev/null | head -n 1)
        if [ -n "$q" ]; then
            hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$q/status" 2>/dev/null)
            [ -n "$hwm" ] && echo "$hwm" > "$W/peakmem"
        fi
        sleep 0.5
    done
}

boot_and_collect() {
    local qargs start end outer_rc rc code
    qargs=(-machine "q35,accel=$accel" -cpu "$cpu" -smp "$cpus" -m "$mem" -no-reboot -nic none
           -display none -monitor none -serial "file:$W/console.log"
           -kernel "$kernel" -initrd "$W/initrd.gz"
           -append "console=ttyS0 panic=-1 oops=panic loglevel=$((verbose ? 6 : 3)) rdinit=/init")
    # Word splitting is meant: fsdev prints whole option words, and the paths
    # are free of white space.
    # shellcheck disable=SC2207
    qargs+=($(fsdev r / ,readonly=on hostroot) $(fsdev w "$W" "" run))
    if [ -n "$artifacts" ]; then
        # shellcheck disable=SC2207
        qargs+=($(fsdev a "$artifacts" "" art))
    fi
    start=$(date +%s.%N)
    (
        exec 3>&-
        exec setsid timeout -k 5 "$timeout_s" qemu-system-x86_64 "${qargs[@]}" \
            < /dev/null > "$W/qemu.log" 2>&1
    ) &
    vm_pid=$!
    if [ "$verbose" = 1 ]; then
        tail -n +1 -F --pid="$vm_pid" "$W/console.log" "$W/out/guest.log" >&2 2>/dev/null &
        tail_pid=$!
    fi
    if [ "$stats" = 1 ]; then
        sample_mem "$vm_pid" &
        sampler_pid=$!
    fi
    set +e
    { wait "$vm_pid"; outer_rc=$?; } 2>/dev/null
    vm_pid=""
    end=$(date +%s.%N)
    if [ -n "$tail_pid" ]; then sleep 0.3; kill "$tail_pid" 2>/dev/null; wait "$tail_pid" 2>/dev/null; tail_pid=""; fi
    if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; sampler_pid=""; fi

    [ -f "$W/out/stdout" ] && cat "$W/out/stdout"
    [ -f "$W/out/stderr" ] && cat "$W/out/stderr" >&2
    if [ -s "$W/out/modules.log" ]; then
        sed "s/^/$prog: warning: /" "$W/out/modules.log" >&2
    fi
    if [ "$stats" = 1 ]; then
        printf '%s: stats: wall %.2fs, peak host memory ~%s MiB (QEMU peak RSS), guest mem=%s, accel=%s\n' \
            "$prog" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
            "$(( $(cat "$W/peakmem" 2>/dev/null || echo 0) / 1024 ))" "$mem" "$accel" >&2
    fi

    rc=""
    [ -f "$W/out/rc" ] && rc=$(cat "$W/out/rc")
    if [[ $rc =~ ^[0-9]+$ ]]; then
        if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
            echo "$prog: test timed out after ${inner_t}s (exit $rc)" >&2
            exit 124
        fi
        exit "$rc"
    fi
    if grep -q 'Kernel panic' "$W/console.log" 2>/dev/null; then
        echo "$prog: guest kernel panicked" >&2
        code=125
    elif [ "$outer_rc" = 124 ] || [ "$outer_rc" = 137 ]; then
        echo "$prog: guest killed after ${timeout_s}s without a test status" >&2
        code=124
    else
        echo "$prog: guest ended (exit $outer_rc) without a test status" >&2
        code=125
    fi
    echo "$prog: --- qemu ---" >&2
    tail -n 5 "$W/qemu.log" >&2 2>/dev/null
    echo "$prog: --- guest log (tail) ---" >&2
    tail -n 20 "$W/out/guest.log" >&2 2>/dev/null
    echo "$prog: --- console (tail) ---" >&2
    grep -v '^[[:space:]]*$' "$W/console.log" 2>/dev/null | tail -n 30 >&2
    exit $code
}

main "$@"
exit $?
