#!/bin/bash
# scripts/fresh-root.sh 'COMMAND': runs COMMAND as root on a clean clone of
# this repository's committed HEAD inside a fresh minimal Debian root, the
# way a new machine sees the project: nothing installed beyond the base
# system, git, ca-certificates, python3 and sudo.
#
#   sudo scripts/fresh-root.sh 'bash .ci/run'                 # every test, as CI
#   sudo scripts/fresh-root.sh 'sudo ./scripts/demo.sh'       # the demo
#   sudo SUITE=trixie scripts/fresh-root.sh 'bash .ci/run'    # on Debian 13
#
# SUITE is the Debian release (bookworm, Debian 12, by default).  The first
# call for a release builds its base root with debootstrap (installed first
# if missing) from the archive this machine's package sources name, with
# those sources for the chosen release, and caches it as a tarball,
# /var/cache/tessaro-fresh/<suite>.tar (FRESH_ROOT_CACHE names another file;
# delete it to build again).  What is unpacked is run as root, so the cache
# must be root's alone: a cache file, its directory or a directory above it
# that is not owned by root, is writable by group or others, or is a
# symbolic link is refused.  Each call then unpacks it on a tmpfs in a
# private mount namespace, clones HEAD into /src/project there and runs
# COMMAND from that directory through chroot, with CI=true and without
# standard input; /proc, /sys and /dev are the host's, so namespaces, BPF
# and the guest kernels work inside.  Everything goes when COMMAND ends:
# the host's packages, mounts and files are not changed (beyond the cache).
# Uncommitted changes are not in the clone: commit first.
#
# Exit status: COMMAND's; 2 when this script cannot set the root up.
set -euo pipefail

usage="usage: sudo [SUITE=trixie] scripts/fresh-root.sh 'COMMAND'"
die() { echo "fresh-root: $*" >&2; exit 2; }

[[ $# -eq 1 && -n $1 ]] || die "$usage"
cmd=$1
[[ $(id -u) == 0 ]] || die "run as root ($usage)"
suite=${SUITE:-bookworm}
[[ $suite =~ ^[a-z]+$ ]] || die "SUITE must be a Debian release name such as bookworm or trixie, not '$suite'"
cache=${FRESH_ROOT_CACHE:-/var/cache/tessaro-fresh/$suite.tar}
[[ $cache == /* && $(realpath -ms -- "$cache") == "$cache" ]] ||
    die "FRESH_ROOT_CACHE must be an absolute path without '.', '..' or '//', not '$cache'"
cache_dir=$(dirname -- "$cache")
# The cache and its build directory are root's alone, whatever the caller's
# creation mask.
umask 022
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel) || die "not inside a git repository"
head=$(git -C "$top" rev-parse HEAD)
for tool in unshare chroot tar; do
    command -v "$tool" >/dev/null || die "missing the program '$tool'"
done

# The host's package sources, and its own release name in them.
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
sources_file=
for candidate in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [[ -s $candidate ]]; then
        sources_file=$candidate
        break
    fi
done
[[ -n $sources_file ]] || die "no package sources in /etc/apt (debian.sources or sources.list)"

# root_only PATH: PATH is owned by root, writable by root alone and no
# symbolic link; otherwise prints what it is and fails.
root_only() {
    local owner mode
    if [[ -L $1 ]]; then
        echo "$1 is a symbolic link"
        return 1
    fi
    read -r owner mode < <(stat -c '%u %a' -- "$1") || return 1
    if ((owner != 0)); then
        echo "$1 belongs to uid $owner, not to root"
        return 1
    fi
    if (((8#$mode & 8#022) != 0)); then
        echo "$1 is writable by group or others (mode $mode)"
        return 1
    fi
}

# check_cache: every directory from / down to the cache's (made where
# missing) and the cache file, when there is one, are root's alone: what is
# unpacked from the cache runs as root, so no one else may have put it there.
check_cache() {
    local path=$cache_dir dirs=(/) dir reason
    while [[ $path != / ]]; do
        dirs=("${dirs[0]}" "$path" "${dirs[@]:1}")
        path=$(dirname -- "$path")
    done
    for dir in "${dirs[@]}"; do
        if [[ ! -e $dir && ! -L $dir ]]; then
            mkdir -m 755 -- "$dir" || die "cannot create the cache directory $dir"
        fi
        reason=$(root_only "$dir") || die "refusing the cache $cache: $reason"
        [[ -d $dir ]] || die "refusing the cache $cache: $dir is no directory"
    done
    if [[ -e $cache || -L $cache ]]; then
        reason=$(root_only "$cache") || die "refusing the cache $cache: $reason"
        [[ -f $cache ]] || die "refusing the cache $cache: it is no regular file"
    fi
}

# build_root: debootstrap the base root of $suite and pack it into $cache.
build_root() {
    if ! command -v debootstrap >/dev/null; then
        echo "fresh-root: installing debootstrap" >&2
        export DEBIAN_FRONTEND=noninteractive
        # Another call (for another release, say) may be installing it too:
        # wait for the package database instead of failing at once.
        local wait=(-o DPkg::Lock::Timeout=600)
        apt-get "${wait[@]}" install -y -q debootstrap </dev/null >/dev/null ||
            { apt-get "${wait[@]}" update -q </dev/null >/dev/null &&
                apt-get "${wait[@]}" install -y -q debootstrap </dev/null >/dev/null; } ||
            die "cannot install debootstrap"
    fi
    local mirror
    if [[ $sources_file == *.sources ]]; then
        mirror=$(awk '/^URIs:/ { print $2; exit }' "$sources_file")
    else
        mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; exit } }' "$sources_file")
    fi
    [[ -n $mirror ]] || die "no archive address in $sources_file"

    base=$(mktemp -d "$cache_dir/build.XXXXXX")
    trap 'rm -rf --one-file-system "$base" "$cache.part"' EXIT
    echo "fresh-root: building the $suite root with debootstrap from $mirror (a few minutes; log $base.log)" >&2
    debootstrap --variant=minbase --include=git,ca-certificates,python3,sudo \
        "$suite" "$base" "$mirror" >"$base.log" 2>&1 ||
        die "debootstrap failed: see $base.log"
    # The same archive as this machine's, for the chosen release.
    local target=$base/etc/apt/${sources_file#/etc/apt/}
    if [[ -n $host_release ]]; then
        sed "s/\\b$host_release\\b/$suite/g" "$sources_file" >"$target"
    else
        cp "$sources_file" "$target"
    fi
    [[ $sources_file == *.sources ]] && rm -f "$base/etc/apt/sources.list"
    chmod 755 "$base"
    tar -C "$base" -cf "$cache.part" . && mv "$cache.part" "$cache"
    rm -rf --one-file-system "$base"
    rm -f "$base.log"
    trap - EXIT
}

check_cache
old_cache=/var/tmp/fresh-root-$suite.tar
if [[ -e $old_cache && $old_cache != "$cache" ]]; then
    echo "fresh-root: not using $old_cache, a cache in a directory anyone may write (delete it); the cache is $cache" >&2
fi
[[ -s $cache ]] || build_root

# The rest happens in a mount namespace of its own: nothing mounted here is
# seen by the host, and all of it goes when the namespace ends.
exec unshare --mount --propagation private bash -s "$cache" "$cmd" "$top" "$head" <<'INNER'
set -u
cache=$1 cmd=$2 top=$3 head=$4
r=$(mktemp -d /tmp/fresh-root.XXXXXX)
# Never remove files below $r: the root holds binds of the host's /dev and
# /sys.  Unmount (lazily if busy), then remove only the empty mount point.
trap 'umount -R "$r" 2>/dev/null || umount -R -l "$r" 2>/dev/null; mountpoint -q "$r" || rmdir "$r" 2>/dev/null' EXIT
fail() { echo "fresh-root: $*" >&2; exit 2; }
mount -t tmpfs -o size=20g,mode=755 tmpfs "$r" || fail "cannot mount a tmpfs on $r"
tar -C "$r" -xf "$cache" || fail "cannot unpack $cache"
chmod 755 "$r"    # a real root is 0755; the archive may carry mktemp's 0700
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null
mkdir -p "$r/src"
git clone -q "$top" "$r/src/project" || fail "cannot clone $top"
if [ "$(git -C "$r/src/project" rev-parse HEAD)" != "$head" ]; then
    git -C "$r/src/project" -c advice.detachedHead=false checkout -q "$head" ||
        fail "HEAD ($head) is on no branch of $top: put it on one"
fi
mount -t proc proc "$r/proc"
mount --rbind /sys "$r/sys" && mount --make-rslave "$r/sys"
mount --rbind /dev "$r/dev" && mount --make-rslave "$r/dev"
mount -t tmpfs tmpfs "$r/dev/shm"
mount -t tmpfs tmpfs "$r/run"
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root CI=true LANG=C.UTF-8 \
    bash -c "cd /src/project && $cmd" </dev/null
INNER
