#!/bin/bash
# The QEMU guest of another architecture than the host's
# (TESSARO_GUEST_ARCH, vm/run-in-vm.sh) and its userland (vm/userland.sh),
# without a network or a guest: which QEMU, machine, CPU and console each
# architecture boots with, which kernel package it fetches into which cache
# link, and which busybox and layers its initramfs has; where the userland
# comes from (the host's archive entry and its key, embedded or a file); its
# cache, whole or nothing (a failed or interrupted build leaves nothing, a
# built one is taken again, an older one goes once no run holds it); and a
# userland that lacks a program the guest runs, refused with its name before
# anything boots.  apt-get, apt-cache and dpkg-deb are fake_apt.sh over a
# small archive on disk, debootstrap and QEMU stand-ins that make what the
# real ones would (QEMU "runs" the second stage; a test run ends at once:
# the guest did not boot), modprobe a stand-in that resolves the initramfs's
# modules to empty files.
#   userland_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/skip.sh
. "$here/../../support/skip.sh"
# shellcheck source=../../support/cases.sh
. "$here/../../support/cases.sh"
[ "$(id -u)" = 0 ] || skip "the QEMU runner needs root"
for t in depmod flock timeout tar cpio gzip; do
    command -v "$t" > /dev/null || skip "$t is not installed (Debian packages kmod util-linux coreutils tar cpio gzip)"
done
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the cases are written for an amd64 host"

work=$(mktemp -d /tmp/tessaro-userland.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin" "$work/mods"
for t in apt-get apt-cache dpkg-deb; do ln -s "$here/fake_apt.sh" "$bin/$t"; done
printf '#!/bin/sh\nexit 1\n' > "$bin/busybox"
for m in virtio_pci 9pnet_virtio 9p overlay; do : > "$work/mods/$m.ko"; done
cat > "$bin/modprobe" <<EOF
#!/bin/bash
# Stand-in modprobe: --show-depends M resolves M to an empty module.
echo "insmod $work/mods/\${*: -1}.ko"
EOF
# The programs the userland must have, as paths in it, from the one list.
# shellcheck source=vm/userland.sh
(. "$here/vm/userland.sh"
 for entry in "${userland_programs[@]}"; do
     for p in ${entry#*:}; do if [[ $p == /* ]]; then echo "${p#/}"; else echo "usr/bin/$p"; fi; done
 done) > "$work/programs"
cat > "$bin/debootstrap" <<EOF
#!/bin/bash
# Stand-in debootstrap --foreign: the tree as the first stage leaves it
# (merged /usr, a /proc linked to the host's as on a host it takes for a
# container), its busybox-static among the downloads; or
# FAKE_DEBOOTSTRAP=fail.
echo "debootstrap \$*" >> "$work/calls"
for a; do case \$a in --keyring=*) cp "\${a#--keyring=}" "$work/keyring-seen" ;; esac; done
[ "\${FAKE_DEBOOTSTRAP:-}" != fail ] || { echo "E: Couldn't download packages: tc" >&2; exit 1; }
target=\${*: -2:1}
mkdir -p "\$target/debootstrap" "\$target/usr/bin" "\$target/var/cache/apt/archives" "$work/bb/usr/bin"
ln -s usr/bin "\$target/bin"
ln -s /proc "\$target/proc"
echo "arm64 busybox" > "$work/bb/usr/bin/busybox"
tar -czf "\$target/var/cache/apt/archives/busybox-static_1.35_arm64.deb" -C "$work/bb" .
EOF
cat > "$bin/qemu-system-x86_64" <<EOF
#!/bin/bash
# Stand-in QEMU.  A guest given the archive of a first stage runs the
# second stage as FAKE_SECOND_STAGE says (ok, fail, lacks-tc, hang) and
# gives back the root's archive; any other ends at once (it did not boot).
# Each call's words go to qemu-call-N, its initramfs to initrd-N.
echo "\${0##*/}" >> "$work/qemu-calls"
n=\$(grep -c . "$work/qemu-calls")
printf '%s\\n' "\${0##*/}" "\$@" > "$work/qemu-call-\$n"
io=""
for a; do case \$a in *,path=*) p=\${a#*,path=}; p=\${p%%,*} ;; *mount_tag=io) io=\$p ;; esac; done
prev=""
for a; do [ "\$prev" != -initrd ] || cp "\$a" "$work/initrd-\$n"; prev=\$a; done
[ -n "\$io" ] || exit 0
case \${FAKE_SECOND_STAGE:-ok} in
hang) echo \$\$ > "$work/hung"; exec sleep 300 ;;
fail) echo "E: Unable to configure tc" > "\$io/log"; echo 1 > "\$io/rc"; exit 0 ;;
esac
tree=\$(mktemp -d)
tar -xf "\$io/first-stage.tar" -C "\$tree"
[ -L "\$tree/proc" ] && { echo "the tree's /proc is a link" > "\$io/log"; echo 1 > "\$io/rc"; exit 0; }
while read -r p; do
    [ "\${FAKE_SECOND_STAGE:-ok}" = lacks-tc ] && [ "\$p" = usr/bin/tc ] && continue
    mkdir -p "\$tree/\${p%/*}"; echo "arm64 \${p##*/}" > "\$tree/\$p"
done < "$work/programs"
tar -cf "\$io/root.tar" -C "\$tree" .
rm -rf "\$tree"
echo 0 > "\$io/rc"
EOF
ln -s qemu-system-x86_64 "$bin/qemu-system-aarch64"
chmod +x "$bin"/*

# The host's sources: Debian's archive, with a keyring of their own; the
# archive has bookworm's kernel of both architectures.
deb=http://deb.debian.org/debian/
key=$work/archive-keyring.gpg
: > "$key"
mkdir -p "$work/world/host" "$work/world/pool" "$work/world/archive/http___deb_debian_org_debian_/dists/bookworm/main"
echo "deb [signed-by=$key] http://deb.debian.org/debian bookworm main" > "$work/world/host/debian.list"
printf '%s\n' "Codename: bookworm" "Label: Debian" "Origin: Debian" "Suite: bookworm" "Component: main" \
    "Identifier: Packages" "Repo-URI: $deb" "Sourcesentry: $work/world/host/debian.list:1" "Target-Of: deb" \
    > "$work/world/targets"
for a in amd64 arm64; do
    rm -rf "$work/tree"
    mkdir -p "$work/tree/boot" "$work/tree/lib/modules/6.1.0-9-$a/kernel"
    : > "$work/tree/boot/vmlinuz-6.1.0-9-$a"
    tar -czf "$work/world/pool/linux-image-6.1.0-9-$a.deb" -C "$work/tree" .
    printf '%s\n' "Package: linux-image-6.1.0-9-$a" "Version: 6.1.90-1" "Filename: linux-image-6.1.0-9-$a.deb" "" \
        "Package: linux-image-$a" "Version: 6.1.90-1" "Depends: linux-image-6.1.0-9-$a (= 6.1.90-1)" "" \
        >> "$work/world/archive/http___deb_debian_org_debian_/dists/bookworm/main/Packages"
done
cache=$work/cache
ucache=$cache/userland

# run ARCH [VAR=VALUE...]: the runner with `-c true` for ARCH, release
# bookworm; its status in $rc, stderr in $work/err, the calls of QEMU since
# the last run in $work/qemu-calls.
run() {
    local a=$1
    shift
    : > "$work/qemu-calls"
    rm -f "$work"/qemu-call-* "$work"/initrd-*
    env -u TESSARO_VM_ACCEL -u TESSARO_VM_SUITE "$@" PATH="$bin:$PATH" FAKE_WORLD="$work/world" \
        TESSARO_VM_CACHE="$cache" TESSARO_VM_SUITE=bookworm TESSARO_GUEST_ARCH="$a" \
        "$here/vm/run-in-vm.sh" -t 60 -c true > /dev/null 2> "$work/err"
    rc=$?
}

# said LINE: the last run printed LINE (a fixed string) on stderr.
said() { grep -qF -- "$1" "$work/err"; }
show() { sed 's/^/    stderr: /' "$work/err"; cat "$work"/qemu-call-* 2>/dev/null | paste -sd' ' - | sed 's/^/    qemu: /'; }
# booted WORD...: the last run's last QEMU call has each WORD as an
# argument or a word of one (the kernel's command line).
booted() {
    local w
    for w; do tr ' ' '\n' < "$work/qemu-call-$(grep -c . "$work/qemu-calls")" | grep -qxF -- "$w" || return 1; done
}
# leftovers: a build's or a fetch's scratch directory left in the cache.
leftovers() { find "$cache" "$ucache" -maxdepth 1 -name '.*.*' ! -name '*.lock' 2>/dev/null; }
# initrd_file N FILE: FILE of the initramfs of QEMU's Nth call.
initrd_file() { gzip -dc "$work/initrd-$1" | (cd "$work" && cpio -i --quiet --to-stdout "$2"); }

# --- Each architecture: its QEMU, machine, CPU and console, its kernel
# package and cache link; arm64 on this host also its userland, built
# first (its busybox in the initramfs, its root above the host tree).
# arch_case ARCH QEMU MACHINE CPU CONSOLE [VAR=VALUE...]
arch_case() {
    local a=$1 q=$2 m=$3 c=$4 con=$5
    shift 5
    : > "$work/calls"
    run "$a" "$@"
    if [ "$rc" = 125 ] && said "run-in-vm: guest did not boot" && [ "$(grep -c . "$work/qemu-calls")" = "$([ "$a" = arm64 ] && echo 2 || echo 1)" ] &&
        booted "$q" -machine "$m" -cpu "$c" "console=$con"; then
        ok "$a: $q -machine $m -cpu $c, console $con, nothing else started (no KVM probe)"
    else
        fail "$a: want $q -machine $m -cpu $c console=$con, exit 125 after a guest that did not boot; got exit $rc:"; show
    fi
    if grep -q "^apt-cache .* show --no-all-versions linux-image-$a\$" "$work/world/calls" &&
        grep -qxF "APT::Architecture \"$a\";" "$work/world/seen/apt.conf" &&
        [ "$(readlink "$cache/bookworm-$a")" = "linux-image-6.1.0-9-${a}_6.1.90-1_$a" ] &&
        booted -kernel "$cache/linux-image-6.1.0-9-${a}_6.1.90-1_$a/boot/vmlinuz-6.1.0-9-$a"; then
        ok "$a: the kernel of linux-image-$a, fetched for $a, linked as bookworm-$a"
    else
        fail "$a: the kernel: $(grep -h "linux-image" "$work/world/calls" | tr '\n' ' '), link $(readlink "$cache/bookworm-$a")"
    fi
}
: > "$work/world/calls"
arch_case amd64 qemu-system-x86_64 q35,accel=tcg max,-erms,-fsrm ttyS0 TESSARO_VM_ACCEL=tcg
check "amd64: the host's busybox in the initramfs, the host tree its only layer" \
    test "$(initrd_file 1 bin/busybox)" = "$(cat "$bin/busybox")" -a -z "$(cat "$work"/qemu-call-* | grep mount_tag=userland)" \
    -a -z "$(initrd_file 1 init | grep -x UL=1)"
: > "$work/world/calls"
arch_case arm64 qemu-system-aarch64 virt,gic-version=max,accel=tcg max,pauth-impdef=on ttyAMA0
uroot=$(find "$ucache" -mindepth 1 -maxdepth 1 -name 'bookworm-arm64-*')
if grep -qE "^debootstrap --foreign --arch=arm64 --variant=minbase --include=[^ ]*iproute2[^ ]* --keyring=$key bookworm $ucache/\.build\.[^/ ]+/root $deb\$" "$work/calls"; then
    ok "arm64: the userland's first stage on the host from the host's archive entry and its key"
else
    fail "arm64: debootstrap's call: $(cat "$work/calls")"
fi
if [ -n "$uroot" ] && [ -f "$uroot/.complete" ] && [ -d "$uroot/proc" ] && [ ! -L "$uroot/proc" ] &&
    booted "local,id=u,path=$uroot,security_model=none,multidevs=remap,readonly=on" "virtio-9p-pci,fsdev=u,mount_tag=userland" &&
    [ "$(initrd_file 1 bin/busybox)" = "arm64 busybox" ] && [ "$(initrd_file 2 bin/busybox)" = "arm64 busybox" ] &&
    initrd_file 2 init | grep -qxF 'UL=1'; then
    ok "arm64: the userland built (its own /proc), its busybox in both initramfs, its root above the host tree"
else
    fail "arm64: the userland ${uroot:-(none)}:"; show; find "$ucache" -maxdepth 1 | sed 's/^/    /'
fi
check "... and the build left nothing behind" test -z "$(leftovers)"
: > "$work/calls"
run arm64
check "arm64: a second run takes the built userland" test "$rc" = 125 -a ! -s "$work/calls" -a "$(grep -c . "$work/qemu-calls")" = 1

# --- Whole or nothing: a build that fails or is interrupted leaves no
# root and no scratch; one a run holds stays until the run ends.
# refused NAME STATUS LINE: the last run exited STATUS with LINE, started no
# test guest and left no root and nothing else.
refused() {
    if [ "$rc" = "$2" ] && said "$3" && ! cat "$work"/qemu-call-* 2>/dev/null | grep -q 'mount_tag=hostroot' &&
        [ -z "$(find "$ucache" -mindepth 1 -maxdepth 1 -name 'bookworm-arm64-*')" ] && [ -z "$(leftovers)" ]; then
        ok "$1"
    else
        fail "$1: want exit $2 and '$3', no root, nothing left; got exit $rc:"; show
        find "$ucache" -maxdepth 1 | sed 's/^/    /'
    fi
}
rm -rf "$uroot"
run arm64 FAKE_DEBOOTSTRAP=fail
refused "the first stage fails: a failure that says so" 125 "run-in-vm: debootstrap --foreign of bookworm (arm64) failed (exit 1)"
run arm64 FAKE_SECOND_STAGE=fail
refused "the second stage fails: a failure with its words" 125 "run-in-vm: second stage: E: Unable to configure tc"
run arm64 FAKE_SECOND_STAGE=lacks-tc
refused "a userland that lacks a program once built: named" 125 \
    "run-in-vm: the arm64 userland of bookworm lacks 'tc' (Debian package iproute2) once built"
for sig in TERM INT; do
    rm -f "$work/hung"
    interrupt_run "$sig" "$work/hung" env PATH="$bin:$PATH" FAKE_WORLD="$work/world" FAKE_SECOND_STAGE=hang \
        TESSARO_VM_CACHE="$cache" TESSARO_VM_SUITE=bookworm TESSARO_GUEST_ARCH=arm64 \
        "$here/vm/run-in-vm.sh" -t 60 -c true 2> "$work/err"
    n=0
    while kill -0 "$hung" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
    refused "SIG$sig during the second stage: the runner ends, leaving nothing" "$([ "$sig" = INT ] && echo 130 || echo 143)" \
        "run-in-vm: $([ "$sig" = INT ] && echo interrupted || echo terminated)"
    check "... and its guest is ended" test ! -e "/proc/$hung"
done

# An older root (another package list) goes with the next build, once no
# run holds it.
old=$ucache/bookworm-arm64-000000000000
mkdir -p "$old"
echo "release bookworm" > "$old/.complete"
exec {held}< "$old/.complete"
flock -s "$held"
run arm64
check "an older userland stays while a run holds it" test -f "$old/.complete"
exec {held}<&-
rm -rf "$(find "$ucache" -mindepth 1 -maxdepth 1 -name 'bookworm-arm64-*' ! -name '*-000000000000')"
run arm64
check "... and goes with the next build once none does" test ! -e "$old" -a "$rc" = 125

# --- A program the guest runs, missing from the built userland: named,
# before anything boots.
uroot=$(find "$ucache" -mindepth 1 -maxdepth 1 -name 'bookworm-arm64-*')
rm "$uroot/usr/bin/tc" "$uroot/usr/bin/ethtool"
run arm64
if [ "$rc" = 125 ] && [ ! -s "$work/qemu-calls" ] &&
    said "run-in-vm: the arm64 userland $uroot lacks 'tc' (Debian package iproute2), 'ethtool' (Debian package ethtool), which the guest runs (remove $uroot to build it again)"; then
    ok "a userland without tc and ethtool: both named, nothing boots"
else
    fail "a userland without tc and ethtool: exit $rc:"; show
fi

# --- A key embedded in the host's entry (deb822) reaches debootstrap as a
# keyring file without its armour.
head -c 600 /dev/urandom > "$work/key.bin"
{
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm" "Components: main" \
        "Signed-By:" " -----BEGIN PGP PUBLIC KEY BLOCK-----" " Comment: the archive's" " ."
    base64 -w 64 "$work/key.bin" | sed 's/^/ /'
    printf '%s\n' " =AbCd" " -----END PGP PUBLIC KEY BLOCK-----"
} > "$work/world/host/debian.sources"
sed -i "s|^Sourcesentry: .*|Sourcesentry: $work/world/host/debian.sources:1|" "$work/world/targets"
rm -rf "$uroot" "$work/keyring-seen"
run arm64
check "a key embedded in the host's entry reaches debootstrap unarmoured" cmp -s "$work/key.bin" "$work/keyring-seen"

cases_end
