#!/bin/bash
# scripts/arm64_sysroot.sh and its cache, with stand-ins for mmdebstrap, the
# host's `apt-get indextargets` and the cross compiler (no network, nothing
# unpacked from an archive): a sysroot is built whole or not at all, a
# half-written one or a killed build's leftovers are never used, a new key
# (another GCC) gives a new sysroot and the old one goes, a cache that
# another user may write is refused, and without root the missing sysroot
# names the command that builds it.
#   arm64_sysroot_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
script=$(cd "$here/../../scripts" && pwd)/arm64_sysroot.sh
# shellcheck source=../support/skip.sh
. "$here/../support/skip.sh"
# shellcheck source=../support/cases.sh
. "$here/../support/cases.sh"
[ "$(id -u)" = 0 ] || skip "scripts/arm64_sysroot.sh builds a sysroot as root only"
for tool in dpkg-deb flock timeout sha256sum setpriv; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/tessaro-arm64-sysroot.XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=$work/cache

# Two packages as mmdebstrap leaves them in the tree: libc6 with a symbols
# and a shlibs file, libfoo without either.
deb() {
    local pkg=$1 dir=$work/pkg-$1
    mkdir -p "$dir/DEBIAN" "$dir/usr/lib/aarch64-linux-gnu"
    printf 'Package: %s\nVersion: 1\nArchitecture: arm64\nMaintainer: t <t@t.invalid>\nDescription: t\n' "$pkg" > "$dir/DEBIAN/control"
    if [ "$pkg" = libc6 ]; then
        printf 'libc.so.6 libc6 #MINVER#\n open@GLIBC_2.17 2.17\n' > "$dir/DEBIAN/symbols"
        printf 'libc 6 libc6 (>= 2.36)\n' > "$dir/DEBIAN/shlibs"
    fi
    dpkg-deb --root-owner-group -Znone --build "$dir" "$work/${pkg}_1_arm64.deb" > /dev/null
}
deb libc6
deb libfoo

mkdir -p "$work/bin"
# The host's Debian entry, as apt-get indextargets prints it.
printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main\n' > "$work/host.list"
cat > "$work/bin/apt-get" << EOF
#!/bin/bash
[ "\$1" = indextargets ] || exit 2
printf 'deb\tPackages\tDebian\tDebian\tbookworm\thttp://deb.debian.org/debian/\tmain\t%s\n' "$work/host.list:1"
EOF
# The cross compiler says the GCC version FAKE_GCC.
cat > "$work/bin/cross-g++" << 'EOF'
#!/bin/sh
echo "${FAKE_GCC:-12}"
EOF
# mmdebstrap: logs its arguments and the sources it was given, then leaves
# a tree as the real one does (FAKE_MM=fail: half of it, and fails).
cat > "$work/bin/mmdebstrap" << EOF
#!/bin/bash
echo "mmdebstrap \$*" >> "$work/calls"
target=\${@: -2:1}
cp "\${@: -1}" "$work/seen.sources"
mkdir -p "\$target/usr/include" "\$target/dev" "\$target/tmp" "\$target/var/cache/apt/archives"
if [ "\${FAKE_MM:-}" = fail ]; then echo "E: Unable to locate package"; exit 1; fi
: > "\$target/usr/include/stdio.h"
: > "\$target/dev/null"
cp "$work"/*.deb "\$target/var/cache/apt/archives/"
EOF
chmod 755 "$work"/bin/*

# sysroot [VAR=VALUE...]: the script with the stand-ins; standard output in
# $got, standard error in $work/err, exit status in $rc, and $calls.
sysroot() {
    : > "$work/calls"
    got=$(env PATH="$work/bin:$PATH" TESSARO_ARM64_CACHE="$cache" TESSARO_ARM64_SUITE=bookworm \
        TESSARO_ARM64_CXX=cross-g++ "$@" "$script" 2> "$work/err" < /dev/null)
    rc=$?
    calls=$(grep -c '^mmdebstrap' "$work/calls")
}

# expect NAME STATUS LINE: the last run exited STATUS and printed LINE (on
# standard output for 0, else on standard error), with no build's
# directory left.
expect() {
    expect_run "$@" "$(find "$cache" -maxdepth 1 -name '.build.*' ! -name .build.lock 2>/dev/null)"
}

# --- The first use builds the sysroot; the next one only reads it.
sysroot
first=$got
expect "first use: built, its path printed" 0 "$(find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'bookworm-arm64-*')"
check "... from the host's Debian entry, every package for GCC 12, with no mounts" \
    grep -qE -- "--arch=arm64 --variant=extract .*--skip=chroot/mount .*--include=libc6-dev,libstdc\+\+-12-dev,libgtest-dev,libgmock-dev,libbpf-dev,linux-libc-dev,zlib1g-dev,libelf-dev bookworm $cache/\.build\.[A-Za-z0-9]+/root " "$work/calls"
check "... the sources: Debian's archive and its key" grep -qx 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' "$work/seen.sources"
check "... complete, named by the link bookworm-arm64" \
    test -f "$first/.complete" -a "$(readlink "$cache/bookworm-arm64")" = "${first##*/}"
if grep -qx 'libc.so.6 libc6 #MINVER#' "$first/DEBIAN/symbols" && grep -qx 'libc 6 libc6 (>= 2.36)' "$first/DEBIAN/shlibs" &&
    [ ! -e "$first/dev" ] && [ ! -e "$first/tmp" ] && [ ! -e "$first/var/cache/apt" ]; then
    ok "... with its packages' symbols and shlibs, without /dev, /tmp and the packages"
else
    fail "... the sysroot's DEBIAN/ and leftovers:"; find "$first" | sed 's/^/    /'
fi
sysroot
expect "the next use: the same sysroot" 0 "$first"
check "... not built again" [ "$calls" = 0 ]

# --- Another GCC is another key: a new sysroot, and the old one goes.
sysroot FAKE_GCC=14
expect "another GCC: a sysroot of its own" 0 "$(find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'bookworm-arm64-*' ! -path "$first")"
second=$got
check "... with libstdc++-14-dev" grep -q -- "--include=libc6-dev,libstdc++-14-dev," "$work/calls"
check "... the link names it, and the old one is gone" \
    test "$(readlink "$cache/bookworm-arm64")" = "${second##*/}" -a ! -e "$first"

# --- Half-written: a sysroot without .complete and a killed build's
# directory are never used; a failed build leaves nothing.
rm "$second/.complete"
mkdir "$cache/.build.killed"
sysroot FAKE_GCC=14
expect "a half-written sysroot is built again, a killed build's leftovers go" 0 "$second"
check "... by mmdebstrap" [ "$calls" = 1 ]
rm -rf "$second"
sysroot FAKE_GCC=14 FAKE_MM=fail
expect "mmdebstrap fails: a failure that says so, nothing left behind" 1 \
    "arm64_sysroot: mmdebstrap of bookworm for arm64 failed or took more than 900s"
check "... and no sysroot" [ ! -e "$second" ]

# --- A cache another user may write, or that is another user's, is
# refused before anything is built.
for bad in "chmod 777 $cache" "chown 65534 $cache"; do
    $bad
    sysroot
    expect "refused after '$bad'" 1 "arm64_sysroot: the sysroot cache $cache must belong to root and be writable by no one else"
    check "... without a build" [ "$calls" = 0 ]
    chown 0 "$cache" && chmod 755 "$cache"
done

# --- Without root, a missing sysroot names the command that builds it.
chmod 755 "$work"
got=$(setpriv --reuid=65534 --regid=65534 --clear-groups env PATH="$work/bin:$PATH" \
    TESSARO_ARM64_CACHE="$cache" TESSARO_ARM64_CXX=cross-g++ "$script" 2> "$work/err" < /dev/null)
rc=$?
if [ "$rc" = 1 ] && grep -q "build it with 'sudo scripts/arm64_sysroot.sh'" "$work/err"; then
    ok "without root: the command that builds it"
else
    fail "without root: exit $rc, stderr: $(cat "$work/err")"
fi

cases_end
