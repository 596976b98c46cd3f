#!/bin/bash
# scripts/fresh-root.sh unpacks, and runs as root, only a base root from a
# cache that root alone can write:
#
#   fresh_root_test.sh
#
# A tarball planted at the old cache's place, /var/tmp/fresh-root-<suite>.tar
# (a directory anyone may write), is never unpacked: the root is built into
# /var/cache/tessaro-fresh/<suite>.tar and the next call unpacks that one.
# A cache file, its directory or a directory above it that is not root's
# alone (another owner, writable by group or others, a symbolic link) is
# refused with the reason, before anything is built or unpacked.
#
# Runs as root in private mount and network namespaces in which tmpfs
# covers /var/tmp and /var/cache, with stand-ins first on PATH for
# debootstrap (a root of a few marker files, at once) and chroot (it logs
# which marker the unpacked root holds): no root is built, nothing is
# installed, and the host's own caches are neither read nor written.
# shellcheck source-path=SCRIPTDIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=../support/skip.sh
. "$here/../support/skip.sh"
[ "$(id -u)" = 0 ] || skip "scripts/fresh-root.sh runs as root only"
for tool in unshare git tar realpath; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done
git -C "$repo" rev-parse HEAD > /dev/null 2>&1 || skip "$repo is no git checkout root can read"
# shellcheck source=../kernel/lib.sh
. "$repo/tests/kernel/lib.sh"
private_mounts "$@"
test_begin fresh-root-test

mount -t tmpfs -o mode=1777 tmpfs /var/tmp || die "cannot cover /var/tmp"
mount -t tmpfs -o mode=755 tmpfs /var/cache || die "cannot cover /var/cache"
cache=/var/cache/tessaro-fresh/bookworm.tar
planted=/var/tmp/fresh-root-bookworm.tar

# The stand-ins log to $work/calls.
mkdir -p "$work/bin"
cat > "$work/bin/debootstrap" << STANDIN
#!/bin/bash
echo "debootstrap \$*" >> "$work/calls"
target=\${@: -2:1}
mkdir -p "\$target"/etc/apt/sources.list.d "\$target"/proc "\$target"/sys "\$target"/dev "\$target"/run
echo built > "\$target/BUILT"
STANDIN
cat > "$work/bin/chroot" << STANDIN
#!/bin/bash
echo "chroot: unpacked \$(cd "\$1" && ls -d BUILT PLANTED 2> /dev/null | tr '\n' ' ')" >> "$work/calls"
STANDIN
chmod 755 "$work/bin/debootstrap" "$work/bin/chroot"

# A root a planter could leave where the old cache was.
mkdir -p "$work/planted"/etc/apt "$work/planted"/proc "$work/planted"/sys "$work/planted"/dev "$work/planted"/run
echo planted > "$work/planted/PLANTED"
tar -C "$work/planted" -cf "$planted" . || die "cannot plant $planted"
chmod 666 "$planted"

# fresh NAME [VAR=VALUE]...: fresh-root.sh 'true' with the stand-ins and
# VARs; $status, $calls (the stand-ins' log) and $work/NAME.err.
fresh() {
    local name=$1
    shift
    : > "$work/calls"
    env PATH="$work/bin:$PATH" SUITE=bookworm "$@" "$repo/scripts/fresh-root.sh" true \
        > "$work/$name.out" 2> "$work/$name.err" < /dev/null
    status=$?
    calls=$(cat "$work/calls")
}

# expect_run NAME STATUS CALLS_REGEX STDERR_REGEX: the status, the whole
# log matching CALLS_REGEX (lines joined by '|') and a line of standard
# error matching STDERR_REGEX.
expect_run() {
    local joined
    joined=$(paste -sd'|' <<< "$calls")
    if [ "$status" = "$2" ] && [[ $joined =~ ^$3$ ]] && grep -qE -- "$4" "$work/$1.err"; then
        pass "$1: exit status $2, stand-ins '$joined'"
    else
        fail "$1: exit status $status (want $2), stand-ins '$joined' (want /$3/), standard error:"$'\n'"$(cat "$work/$1.err")"
    fi
}

# 1. A planted tarball at the old place, no cache: the root is built into
#    the new cache, and what is unpacked is the built one.
fresh planted
expect_run planted 0 "debootstrap --variant=minbase [^|]* bookworm /var/cache/tessaro-fresh/build\.[A-Za-z0-9]+ [^|]+\|chroot: unpacked BUILT " \
    "not using $planted, a cache in a directory anyone may write"
if [ "$(stat -c '%u %a %F' "$cache" 2> /dev/null)" = "0 644 regular file" ]; then
    pass "planted: the cache $cache is root's, mode 644"
else
    fail "planted: the cache: $(ls -l "$cache" 2>&1)"
fi
left=$(find /var/tmp -mindepth 1 -printf '%P ')
if [ "$left" = "fresh-root-bookworm.tar " ]; then
    pass "planted: nothing built or left under /var/tmp"
else
    fail "planted: /var/tmp holds '$left'"
fi

# 2. The next call unpacks the cache without building again.
fresh reuse
expect_run reuse 0 "chroot: unpacked BUILT " "not using $planted"
cp "$cache" "$work/good.tar"

# 3. Caches that are not root's alone: refused before anything is built or
#    unpacked.  SETUP|VARIABLE (or -)|the reason on standard error
refusals=(
    "chown 1000 /var/cache/tessaro-fresh|-|/var/cache/tessaro-fresh belongs to uid 1000, not to root"
    "chmod 775 /var/cache/tessaro-fresh|-|/var/cache/tessaro-fresh is writable by group or others \(mode 775\)"
    "chmod 646 $cache|-|$cache is writable by group or others \(mode 646\)"
    "chown 1000 $cache|-|$cache belongs to uid 1000, not to root"
    "mv $cache $work/elsewhere.tar && ln -s $work/elsewhere.tar $cache|-|$cache is a symbolic link"
    ":|FRESH_ROOT_CACHE=$planted|/var/tmp is writable by group or others \(mode 1777\)"
    "ln -s /var/cache/tessaro-fresh /var/cache/link|FRESH_ROOT_CACHE=/var/cache/link/bookworm.tar|/var/cache/link is a symbolic link"
    ":|FRESH_ROOT_CACHE=var/cache/tessaro-fresh/bookworm.tar|FRESH_ROOT_CACHE must be an absolute path"
    ":|FRESH_ROOT_CACHE=/var/cache/../var/tmp/x.tar|FRESH_ROOT_CACHE must be an absolute path"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r setup variable reason <<< "$row"
    if ! { rm -rf /var/cache/* && chmod 755 /var/cache && mkdir -m 755 /var/cache/tessaro-fresh &&
        install -m 644 "$work/good.tar" "$cache"; }; then
        die "cannot put the cache back"
    fi
    eval "$setup" || die "setup '$setup' failed"
    echo "--- $setup; ${variable/#-/the default cache}"
    if [ "$variable" = - ]; then fresh refused; else fresh refused "$variable"; fi
    expect_run refused 2 "" "^fresh-root: refusing the cache .*: $reason|^fresh-root: $reason"
done
# No cache directory is made below a directory others may write.
rm -rf /var/cache/* && chmod 777 /var/cache
fresh open-parent
expect_run open-parent 2 "" "^fresh-root: refusing the cache $cache: /var/cache is writable by group or others \(mode 777\)"
if [ ! -e /var/cache/tessaro-fresh ]; then
    pass "open-parent: no cache directory made below /var/cache"
else
    fail "open-parent: a cache directory was made below /var/cache (mode 777)"
fi

# 4. Another cache that is root's alone, named by FRESH_ROOT_CACHE.
chmod 755 /var/cache
fresh elsewhere FRESH_ROOT_CACHE=/var/cache/other/mine.tar
expect_run elsewhere 0 "debootstrap [^|]* bookworm /var/cache/other/build\.[A-Za-z0-9]+ [^|]+\|chroot: unpacked BUILT " \
    "not using $planted"

finish "fresh-root cache"
