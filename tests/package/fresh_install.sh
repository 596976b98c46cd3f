#!/bin/bash
# fresh_install.sh DEB
#
# Installs the tessaro-bpf package DEB with dpkg -i into a fresh root and
# checks an operator's commands there: `tessaro-status --help` found on
# PATH, the status read from /opt/tessaro/runtime when started through
# that link, and `man -w` finding both manual pages.  check_deb.sh runs it
# on the package it built; a package for another architecture (a cross
# build's) installs only on a machine of that architecture, where this
# script runs on its own.
# Exit 77 (skip) without root or unshare (see tests/support/skip.sh).
set -u

deb=${1:?usage: fresh_install.sh DEB}
. "$(dirname "$0")/../support/skip.sh"
ok() { echo "ok:   $*"; }

[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
if [ "$(id -u)" -ne 0 ] || ! unshare -m -n --propagation private true 2>/dev/null; then
    skip "installing the package into a fresh root needs root and unshare"
fi
package_arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$package_arch" != "$(dpkg --print-architecture)" ]; then
    echo "FAIL: $deb is for $package_arch, this machine is $(dpkg --print-architecture)"
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-deb-install.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

# A private mount and network namespace in which this machine's / is the
# lower layer of an overlay whose upper layer is a tmpfs: dpkg installs the
# package into that root through chroot, and whatever it writes stays in the
# tmpfs and goes with the namespace.  Nothing of the package is on this
# machine (checked first), so only what it ships can make the commands
# work.  An operator's environment: Debian's PATH, no MANPATH.
fresh_log=$work/fresh.log
mkdir "$work/fresh"
if dpkg-query -W -f='${Status}' tessaro-bpf 2>/dev/null | grep -q installed; then
    echo "FAIL: tessaro-bpf is installed on this machine: a root made from it is no fresh one"
    exit 1
fi
# shellcheck disable=SC2016 # the script's variables are the inner shell's
unshare -m -n --propagation private bash -c '
    set -eu
    work=$1
    mount -t tmpfs tessaro-fresh "$work/fresh"
    mkdir "$work/fresh/upper" "$work/fresh/work" "$work/fresh/root"
    root=$work/fresh/root
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/fresh/upper,workdir=$work/fresh/work" "$root"
    # A package database that is a mount of its own (as in the arm64
    # guest, above its userland) is not in the overlay of /: it gets one.
    if mountpoint -q /var/lib/dpkg; then
        mkdir "$work/fresh/dpkg-upper" "$work/fresh/dpkg-work"
        mount -t overlay overlay \
            -o "lowerdir=/var/lib/dpkg,upperdir=$work/fresh/dpkg-upper,workdir=$work/fresh/dpkg-work" \
            "$root/var/lib/dpkg"
    fi
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cp "$2" "$root/tmp/tessaro-bpf.deb"
    in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
    echo "--- dpkg -i"
    in_root dpkg -i /tmp/tessaro-bpf.deb
    echo "--- command -v tessaro-status"
    in_root sh -c "command -v tessaro-status"
    echo "--- tessaro-status --help"
    in_root tessaro-status --help
    # A state of one pair on an interface that does not exist: read, it is drift.
    printf "%s\n" "$3" > "$root/opt/tessaro/runtime/source_ip_engine_state.json"
    echo "--- tessaro-status"
    in_root tessaro-status || echo "exit status $?"
    echo "--- man -w"
    in_root man -w tessaro-status
    in_root man -w tessaro-bpf
' fresh "$work" "$deb" '{"applied": [{"rule_id": 7, "interface": "gone0"}]}' >"$fresh_log" 2>&1
fresh_status=$?
section() { sed -n "/^--- $1\$/,/^---/p" "$fresh_log" | sed '1d;/^---/d'; }
fresh_fail() {
    echo "FAIL: $*"
    sed 's/^/      /' "$fresh_log"
    exit 1
}
[ "$fresh_status" -eq 0 ] || fresh_fail "installing into a fresh root failed (status $fresh_status)"
ok "dpkg -i installed the package into a fresh root"
[ "$(section 'command -v tessaro-status')" = /usr/sbin/tessaro-status ] ||
    fresh_fail "tessaro-status is not found on PATH as /usr/sbin/tessaro-status"
ok "tessaro-status is on PATH there: /usr/sbin/tessaro-status"
grep -q '^usage: tessaro-status ' <<< "$(section 'tessaro-status --help')" ||
    fresh_fail "tessaro-status --help printed no usage"
ok "tessaro-status --help prints its usage"
status_out=$(section tessaro-status)
if ! { grep -qxF 'state /opt/tessaro/runtime/source_ip_engine_state.json: 1 pair' <<< "$status_out" &&
    grep -qxF '  rule 7 on gone0: the interface does not exist' <<< "$status_out" &&
    grep -qxF 'exit status 1' <<< "$status_out"; }; then
    fresh_fail "tessaro-status started through the link did not read /opt/tessaro/runtime"
fi
ok "started through the link, tessaro-status reads /opt/tessaro/runtime"
[ "$(section 'man -w')" = "/usr/share/man/man8/tessaro-status.8.gz"$'
'"/usr/share/man/man8/tessaro-bpf.8.gz" ] ||
    fresh_fail "man -w does not find both manual pages in /usr/share/man/man8"
ok "man -w finds tessaro-status(8) and tessaro-bpf(8)"
