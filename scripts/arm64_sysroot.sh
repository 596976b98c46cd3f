#!/bin/bash
# Prints the path of the arm64 sysroot from which the cross build (the
# preset arm64, cmake/toolchain_arm64.cmake) takes the tests' libraries,
# and builds it first when the cache lacks it (that needs root; reading it
# does not):
#
#   scripts/arm64_sysroot.sh
#
# The sysroot holds Debian's arm64 development packages of one release:
# libc6-dev, libstdc++-N-dev for the cross compiler's GCC N, libgtest-dev,
# libgmock-dev, libbpf-dev, linux-libc-dev, zlib1g-dev and libelf-dev, with
# what they depend on (about 120 MB), unpacked by mmdebstrap
# --variant=extract: nothing of it is installed on this machine, no
# maintainer script runs and no arm64 program is started.  Its DEBIAN/symbols
# and DEBIAN/shlibs are those of every package it holds, from which
# dpkg-shlibdeps computes the arm64 package's Depends (cmake/package.cmake).
# The archive and its keys are the ones this machine's own sources name for
# Debian (tests/kernel/guest/vm/kernel_fetch.sh's debian_release_sources).
#
# The cache, CACHE (every change under its lock, CACHE/.build.lock):
#   <release>-arm64-<key>/   one sysroot, used only once its .complete is
#                            written, last; <key> stands for what it holds
#                            (the release and the package list)
#   <release>-arm64          link to the release's current sysroot
#   .build.XXXXXX/           a build under way, removed on every way out
# A sysroot is never updated: a new key (another release, another GCC, a
# changed package list) builds a new one, and the release's others go.
# The cache must belong to root and be writable by no one else: the
# compiler reads headers and libraries from it into programs root runs.
#
# Settings:
#   TESSARO_ARM64_SUITE  the Debian release (default: this machine's own)
#   TESSARO_ARM64_CXX    the cross compiler, whose GCC version chooses
#                        libstdc++-N-dev (default aarch64-linux-gnu-g++)
#   TESSARO_ARM64_CACHE  the cache (default /var/cache/tessaro-arm64)
#
# Exit status 0 with the path on standard output, 1 with the reason on
# standard error.
set -euo pipefail

prog=arm64_sysroot
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "$prog: $*" >&2; exit 1; }
# The guest kernel cache's helpers: owned_alone, clear_killed_scratch and
# debian_release_sources.
# shellcheck source=../tests/kernel/guest/vm/kernel_fetch.sh
. "$here/../tests/kernel/guest/vm/kernel_fetch.sh"

cache=${TESSARO_ARM64_CACHE:-/var/cache/tessaro-arm64}
cxx=${TESSARO_ARM64_CXX:-aarch64-linux-gnu-g++}
release=${TESSARO_ARM64_SUITE:-}
if [ -z "$release" ]; then
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] || die "this machine names no Debian release (VERSION_CODENAME in /etc/os-release): set TESSARO_ARM64_SUITE"
fi
[[ $release =~ ^[a-z][a-z0-9-]*$ ]] || die "'$release' is no Debian release name"
# Its minutes on a slow network; the prototype took 15 s.
build_limit=900

gcc_version=$("$cxx" -dumpversion 2>/dev/null) ||
    die "no cross compiler $cxx: install the Debian package crossbuild-essential-arm64 (sudo scripts/deps.sh)"
gcc_major=${gcc_version%%.*}
[[ $gcc_major =~ ^[0-9]+$ ]] || die "$cxx -dumpversion printed '$gcc_version'"
packages=(libc6-dev "libstdc++-$gcc_major-dev" libgtest-dev libgmock-dev libbpf-dev linux-libc-dev
    zlib1g-dev libelf-dev)
# Everything that decides what the sysroot holds; "layout" counts the
# changes to how it is made.
key=$(printf '%s\n' "layout 1" "release $release" "${packages[@]}" | sha256sum | cut -c1-12)
name=$release-arm64-$key
entry=$cache/$name
link=$cache/$release-arm64

# cleanup: on every way out of a build, its mmdebstrap and its directory go.
cleanup() {
    if [ -n "$build_pid" ]; then
        kill -KILL -- "-$build_pid" 2> /dev/null || true
        wait "$build_pid" 2> /dev/null || true
    fi
    rm -rf --one-file-system -- "$scratch"
}

# point_link: the release's link names this sysroot, and the release's
# others are gone (.complete first, so that one half removed is never
# used).  Under the lock.
point_link() {
    local d
    if [ "$(readlink "$link" 2>/dev/null)" != "$name" ]; then
        ln -sfn "$name" "$cache/.link.new"
        mv -T "$cache/.link.new" "$link"
    fi
    for d in "$cache/$release"-arm64-*/; do
        d=${d%/}
        if [ ! -d "$d" ] || [ "$d" = "$entry" ] || [ -L "$d" ]; then continue; fi
        echo "$prog: removing the older sysroot ${d##*/}" >&2
        rm -f "$d/.complete"
        rm -rf --one-file-system -- "$d"
    done
}

if [ -d "$cache" ] && ! owned_alone "$cache" 0; then
    die "the sysroot cache $cache must belong to root and be writable by no one else"
fi
if [ -f "$entry/.complete" ] && [ "$(readlink "$link" 2>/dev/null)" = "$name" ]; then
    owned_alone "$entry" 0 || die "the sysroot $entry must belong to root and be writable by no one else"
    echo "$entry"
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    [ -f "$entry/.complete" ] && owned_alone "$entry" 0 && { echo "$entry"; exit 0; }
    die "no arm64 sysroot of $release for GCC $gcc_major in $cache: build it with 'sudo${TESSARO_ARM64_SUITE:+ TESSARO_ARM64_SUITE=$release} scripts/arm64_sysroot.sh' (about 120 MB, once)"
fi

if [ ! -d "$cache" ]; then
    mkdir -p "$cache"
    chmod 755 "$cache"
fi
exec {lock}>> "$cache/.build.lock"
flock "$lock"
if [ ! -f "$entry/.complete" ]; then
    clear_killed_scratch "$cache" .build
    scratch=$(mktemp -d "$cache/.build.XXXXXX")
    build_pid=""
    trap cleanup EXIT
    trap 'echo "$prog: interrupted" >&2; exit 130' INT
    trap 'echo "$prog: terminated" >&2; exit 143' TERM
    # apt downloads as its own user, which must reach the lists there.
    chmod 755 "$scratch"
    debian_release_sources "$release" "$scratch/debian.sources" || die "$sources_error"
    echo "$prog: building the arm64 sysroot of $release (${packages[*]}) in $entry" >&2
    # No mounts (nothing runs in the tree); the packages stay for their
    # symbols files.
    # In the background, so that INT and TERM reach this script at once:
    # timeout leads its own process group, which cleanup ends.
    timeout -k 10 "$build_limit" mmdebstrap --mode=root --arch=arm64 --variant=extract \
        --format=directory --skip=check/qemu --skip=chroot/mount --skip=cleanup/apt/cache \
        --include="$(IFS=,; echo "${packages[*]}")" "$release" "$scratch/root" "$scratch/debian.sources" \
        > "$scratch/mmdebstrap.log" 2>&1 < /dev/null &
    build_pid=$!
    rc=0
    wait "$build_pid" || rc=$?
    build_pid=""
    if [ "$rc" != 0 ]; then
        sed "s/^/$prog: mmdebstrap: /" "$scratch/mmdebstrap.log" >&2
        die "mmdebstrap of $release for arm64 failed or took more than ${build_limit}s"
    fi
    mkdir "$scratch/root/DEBIAN"
    : > "$scratch/root/DEBIAN/symbols"
    : > "$scratch/root/DEBIAN/shlibs"
    debs=("$scratch/root/var/cache/apt/archives"/*.deb)
    [ -f "${debs[0]}" ] || die "mmdebstrap left no packages in $scratch/root/var/cache/apt/archives"
    for deb in "${debs[@]}"; do
        dpkg-deb --info "$deb" symbols >> "$scratch/root/DEBIAN/symbols" 2> /dev/null || true
        dpkg-deb --info "$deb" shlibs >> "$scratch/root/DEBIAN/shlibs" 2> /dev/null || true
    done
    grep -q '^libc\.so\.6 ' "$scratch/root/DEBIAN/symbols" || die "no symbols file for libc.so.6 in the packages of $release"
    # The device nodes, a /tmp anyone may write, the packages and apt's
    # caches are of no use in a sysroot.
    rm -rf --one-file-system -- "$scratch/root/dev" "$scratch/root/tmp" "$scratch/root/var/cache/apt"
    chmod 755 "$scratch/root"
    printf 'release %s\nkey %s\npackages %s\n' "$release" "$key" "${packages[*]}" > "$scratch/root/.complete"
    rm -rf --one-file-system -- "$entry"
    mv -T "$scratch/root" "$entry"
fi
point_link
echo "$entry"
