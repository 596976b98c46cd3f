#!/bin/bash
# How the QEMU guest's runner gets Debian's kernel of a release
# (vm/run-in-vm.sh --prepare, vm/kernel_fetch.sh): the sources it makes of
# the host's (suite names or code names, one-line or deb822, signed-by,
# other origins left out), apt's warnings that must not stop it, no network,
# the cache (a half-written entry, a new upload under the same ABI, when it
# is read again, what goes) and its temporary files on every way out.  No
# network and no guest: apt-get, apt-cache and dpkg-deb are stand-ins over a
# small archive on disk (fake_apt.sh), and the kernels are empty files.
#   kernel_fetch_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/skip.sh
. "$here/../../support/skip.sh"
# shellcheck source=../../support/cases.sh
. "$here/../../support/cases.sh"
for t in depmod flock timeout tar; do
    command -v "$t" > /dev/null || skip "$t is not installed (Debian packages kmod util-linux coreutils tar)"
done

work=$(mktemp -d /tmp/tessaro-kernel-fetch.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for t in apt-get apt-cache dpkg-deb; do ln -s "$here/fake_apt.sh" "$bin/$t"; done
# Never run (the accelerator is given), but the runner wants them there.
for t in qemu-system-x86_64 busybox; do printf '#!/bin/sh\nexit 1\n' > "$bin/$t"; chmod +x "$bin/$t"; done

# world: a fresh archive, host and cache.
world() {
    rm -rf "$work/world" "$work/cache"
    mkdir -p "$work/world/pool" "$work/world/host"
    : > "$work/world/targets"
    : > "$work/world/calls"
}

# target URI SUITE ORIGIN LABEL CODENAME COMPONENT ENTRY: one index the
# host's apt knows (a record of `apt-get indextargets`).
target() {
    printf '%s\n' "MetaKey: $6/binary-amd64/Packages" "ShortDesc: Packages" "Codename: $5" "Label: $4" \
        "Origin: $3" "Suite: $2" "Architecture: amd64" "Component: $6" "Identifier: Packages" \
        "Release: $2" "Repo-URI: $1" "Sourcesentry: $7" "Target-Of: deb" "" >> "$work/world/targets"
}

# kernel URI SUITE ABI VERSION [no-image]: the archive's SUITE at URI gets
# linux-image-ABI at VERSION (an empty image and modules directory) and
# linux-image-amd64 pointing at it; "no-image" leaves the image out.
kernel() {
    local dir tree=$work/tree
    dir=$work/world/archive/$(printf %s "$1" | tr -c 'A-Za-z0-9' _)/dists/$2/main
    rm -rf "$tree"
    mkdir -p "$dir" "$tree/boot" "$tree/lib/modules/$3/kernel"
    [ "${5:-}" = no-image ] || : > "$tree/boot/vmlinuz-$3"
    tar -czf "$work/world/pool/linux-image-$3_$4_amd64.deb" -C "$tree" .
    printf '%s\n' "Package: linux-image-$3" "Version: $4" "Filename: linux-image-$3_$4_amd64.deb" "" \
        "Package: linux-image-amd64" "Version: $4" "Depends: linux-image-$3 (= $4)" "" >> "$dir/Packages"
}

# suite URI SUITE: the archive has SUITE at URI, with an empty main.
suite() {
    local dir
    dir=$work/world/archive/$(printf %s "$1" | tr -c 'A-Za-z0-9' _)/dists/$2/main
    mkdir -p "$dir"
    touch "$dir/Packages"
}

# prepare RELEASE [VAR=VALUE...]: run-in-vm.sh --prepare for RELEASE with
# the stand-ins; its stdout in $got, stderr in $work/err, status in $rc.
prepare() {
    local release=$1
    shift
    got=$(env -u TESSARO_VM_ACCEL -u TESSARO_GUEST_ARCH -u FAKE_NET -u FAKE_DOWNLOAD -u FAKE_KEY_WARNING "$@" \
        PATH="$bin:$PATH" FAKE_WORLD="$work/world" TESSARO_VM_CACHE="$work/cache" \
        TESSARO_VM_SUITE="$release" TESSARO_VM_ACCEL=tcg "$here/vm/run-in-vm.sh" --prepare 2> "$work/err")
    rc=$?
}

# expect NAME STATUS LINE: the last prepare exited STATUS and printed LINE
# (stdout for 0, else a line of stderr); no fetch left anything behind.
expect() {
    expect_run "$@" "$(find "$work/cache" -maxdepth 1 -name '.fetch.*' ! -name .fetch.lock 2>/dev/null)"
}

# same NAME FILE: FILE holds exactly what is on standard input.
same() {
    if diff -u - "$2" > "$work/diff"; then ok "$1"; else fail "$1:"; sed 's/^/    /' "$work/diff"; fi
}

# calls: how many apt calls were logged since the last `: > calls`.
calls() { grep -c '^apt' "$work/world/calls"; }

image() { echo "$work/cache/linux-image-$1_$2_amd64/boot/vmlinuz-$1 tcg $3 $2 amd64"; }

deb=http://deb.debian.org/debian/
sec=http://security.debian.org/debian-security/
key=/usr/share/keyrings/debian-archive-keyring.gpg

# --- The host's sources name suites (stable), one-line format, with a
# repository of another origin under the release's code name and backports.
world
cat > "$work/world/host/debian.list" <<EOF
# The host's own entries.
deb [arch=amd64 signed-by=$key] http://deb.debian.org/debian stable main non-free-firmware
deb [ signed-by=$key ] http://deb.debian.org/debian stable-updates main
deb http://security.debian.org/debian-security stable-security main
deb http://repo.example.org/apt bookworm main
deb [signed-by=$key] http://deb.debian.org/debian bookworm-backports main
EOF
list=$work/world/host/debian.list
target "$deb" stable Debian Debian bookworm main "$list:2"
target "$deb" stable Debian Debian bookworm non-free-firmware "$list:2"
target "$deb" stable-updates Debian Debian bookworm-updates main "$list:3"
target "$sec" stable-security Debian Debian-Security bookworm-security main "$list:4"
target http://repo.example.org/apt/ bookworm Example Example bookworm main "$list:5"
target "$deb" bookworm-backports "Debian Backports" "Debian Backports" bookworm-backports main "$list:6"
kernel "$deb" bullseye 5.10.0-40-amd64 5.10.200-1
suite "$deb" bullseye-updates
kernel "$sec" bullseye-security 5.10.0-41-amd64 5.10.210-1
prepare bullseye FAKE_KEY_WARNING=1
expect "suite names in one-line sources: the newest kernel of the release's suites" 0 \
    "$(image 5.10.0-41-amd64 5.10.210-1 bullseye)"
same "the sources: Debian's entries only, by the release's code name, with components and signed-by" \
    "$work/world/seen/sources" <<EOF
Types: deb
URIs: $deb
Suites: bullseye
Components: main non-free-firmware
Signed-By: $key

Types: deb
URIs: $deb
Suites: bullseye-updates
Components: main
Signed-By: $key

Types: deb
URIs: $sec
Suites: bullseye-security
Components: main

EOF
if [ "$rc" = 0 ] && grep -q "non-free-firmware/binary-amd64/Packages" "$work/world/warnings" &&
    grep -q 'legacy trusted.gpg' "$work/world/warnings"; then
    ok "apt's warnings (a component the release lacks, a legacy key) do not stop the fetch"
else
    fail "apt's warnings: exit $rc, warnings: $(cat "$work/world/warnings" 2>/dev/null)"
fi
conf=$work/world/seen/apt.conf
missing=""
for want in '#clear APT::Update;' '#clear DPkg::Post-Invoke;' '#clear Acquire::IndexTargets;' \
    'Acquire::Languages "none";' 'Acquire::Retries "1";' 'Acquire::http::Timeout "10";' \
    'Acquire::https::Timeout "10";' 'APT::Architecture "amd64";' 'APT::Architectures { "amd64"; };' \
    'Dir::Etc::SourceList "/dev/null";' 'Dir::Etc::Preferences "/dev/null";'; do
    grep -qxF -- "$want" "$conf" || missing+=" '$want'"
done
grep -qE "^Dir::State::Lists \"$work/cache/\.fetch\.[^/]+/lists\";\$" "$conf" || missing+=" (lists in the fetch's own directory)"
if [ -z "$missing" ]; then ok "apt runs without the host's hooks, translations and lists, within time limits"
else fail "apt's configuration lacks$missing:"; sed 's/^/    /' "$conf"; fi
entry=$work/cache/linux-image-5.10.0-41-amd64_5.10.210-1_amd64
if [ "$(readlink "$work/cache/bullseye-amd64")" = "${entry##*/}" ] && [ -f "$entry/.complete" ] &&
    [ -f "$entry/lib/modules/5.10.0-41-amd64/modules.dep" ]; then
    ok "the cache: the link bullseye-amd64, the version's directory, complete and indexed"
else
    fail "the cache after a fetch:"; find "$work/cache" | sed 's/^/    /'
fi
: > "$work/world/calls"
prepare bullseye FAKE_NET=down
expect "a second run within the day takes the cached kernel" 0 "$(image 5.10.0-41-amd64 5.10.210-1 bullseye)"
check "... without a look at the network" [ "$(calls)" = 0 ]

# --- deb822 sources with code names, an embedded key and a repository of
# another origin; the release asked for is the host's own.
world
# A key embedded in the entry, as deb822 allows.
armored=' -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----'
cat > "$work/world/host/debian.sources" <<EOF
# Debian's archive, and a third party's.

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By:
$armored

# The third party's.
Types: deb
URIs: http://repo.example.org/apt
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/example.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $key
EOF
sources=$work/world/host/debian.sources
target "$deb" bookworm Debian Debian bookworm main "$sources:1"
target "$deb" bookworm Debian Debian bookworm contrib "$sources:1"
target "$deb" bookworm-updates Debian Debian bookworm-updates main "$sources:1"
target "$deb" bookworm-updates Debian Debian bookworm-updates contrib "$sources:1"
target http://repo.example.org/apt/ bookworm Example Example bookworm main "$sources:2"
target http://deb.debian.org/debian-security/ bookworm-security Debian Debian-Security bookworm-security main "$sources:3"
kernel "$deb" bookworm 6.1.0-58-amd64 6.1.158-1
suite "$deb" bookworm-updates
suite http://deb.debian.org/debian-security/ bookworm-security
kernel http://repo.example.org/apt/ bookworm 9.9.9-1-amd64 9.9.9-1
prepare bookworm
expect "code names in deb822 sources" 0 "$(image 6.1.0-58-amd64 6.1.158-1 bookworm)"
same "the sources: the embedded key as it is, the other origin left out" "$work/world/seen/sources" <<EOF
Types: deb
URIs: $deb
Suites: bookworm
Components: main contrib
Signed-By: 
$armored

Types: deb
URIs: $deb
Suites: bookworm-updates
Components: main contrib
Signed-By: 
$armored

Types: deb
URIs: http://deb.debian.org/debian-security/
Suites: bookworm-security
Components: main
Signed-By: $key

EOF

# --- A new upload under the same ABI name, read once the link is a day
# old; the older version goes unless a run holds it.
old=$work/cache/linux-image-6.1.0-58-amd64_6.1.158-1_amd64
new=$work/cache/linux-image-6.1.0-58-amd64_6.1.158-2_amd64
: > "$work/world/archive/$(printf %s "$deb" | tr -c 'A-Za-z0-9' _)/dists/bookworm/main/Packages"
kernel "$deb" bookworm 6.1.0-58-amd64 6.1.158-2
prepare bookworm
expect "within the day, the new upload is not looked for" 0 "$(image 6.1.0-58-amd64 6.1.158-1 bookworm)"
touch -h -d '25 hours ago' "$work/cache/bookworm-amd64"
exec {held}< "$old/.complete"
flock -s "$held"
prepare bookworm
expect "a day later, the new upload under the same ABI is fetched" 0 "$(image 6.1.0-58-amd64 6.1.158-2 bookworm)"
check "the older version stays while a run holds it" [ -f "$old/.complete" ]
exec {held}<&-
rm "$work/cache/bookworm-amd64"
: > "$work/world/calls"
prepare bookworm
expect "rm <release>-<arch> looks again at once" 0 "$(image 6.1.0-58-amd64 6.1.158-2 bookworm)"
if [ "$(calls)" -gt 0 ] && [ ! -e "$old" ] && [ -f "$new/.complete" ]; then
    ok "... and the older version goes once no run holds it"
else
    fail "after rm: $(calls) apt calls, the older version $(ls -d "$old" 2>/dev/null || echo gone)"
fi

# --- No network: a clear failure within the limit, or the cached kernel
# for another day.
touch -h -d '25 hours ago' "$work/cache/bookworm-amd64"
prepare bookworm FAKE_NET=down
expect "no network, a kernel cached: kept, with a warning" 0 "$(image 6.1.0-58-amd64 6.1.158-2 bookworm)"
check "... the warning says so" grep -q \
    "^run-in-vm: warning: cannot resolve the package linux-image-amd64 of bookworm .*keeping the cached kernel of bookworm" "$work/err"
: > "$work/world/calls"
prepare bookworm FAKE_NET=down
expect "... and the next run does not try again that day" 0 "$(image 6.1.0-58-amd64 6.1.158-2 bookworm)"
[ "$(calls)" = 0 ] || fail "a kept kernel made $(calls) apt calls within the day"
rm -rf "$work/cache"
prepare bookworm FAKE_NET=down
expect "no network, nothing cached: a failure that says why" 125 \
    "run-in-vm: cannot resolve the package linux-image-amd64 of bookworm (apt-get update exit 0: W: Failed to fetch ${deb}dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org/debian/')"
rm -f "$work/world/hung"
prepare bookworm FAKE_NET=hang TESSARO_VM_LISTS_LIMIT=2
expect "a network that never answers: a failure at the time limit" 125 \
    "run-in-vm: reading the package lists of bookworm took more than 2s"

# wait_gone PID: the process PID ends within 10 s.
wait_gone() {
    local n=0
    while kill -0 "$1" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
    ! kill -0 "$1" 2>/dev/null
}
check "... and apt was ended" wait_gone "$(cat "$work/world/hung")"

# --- Half-written entries are never trusted.
rm -rf "$work/cache"
mkdir -p "$old/boot" "$work/cache/.fetch.left"
: > "$old/boot/vmlinuz-6.1.0-58-amd64"
ln -s "${old##*/}" "$work/cache/bookworm-amd64"
: > "$work/world/archive/$(printf %s "$deb" | tr -c 'A-Za-z0-9' _)/dists/bookworm/main/Packages"
kernel "$deb" bookworm 6.1.0-58-amd64 6.1.158-1
prepare bookworm
expect "a half-written entry under a fresh link is fetched again" 0 "$(image 6.1.0-58-amd64 6.1.158-1 bookworm)"
check "... whole, and a killed fetch's leftovers are gone" \
    test -f "$old/lib/modules/6.1.0-58-amd64/modules.dep" -a ! -e "$work/cache/.fetch.left"
rm "$old/lib/modules/6.1.0-58-amd64/modules.dep"
prepare bookworm
expect "a damaged entry names itself for removal" 125 \
    "run-in-vm: no $old/lib/modules/6.1.0-58-amd64/modules.dep (remove $old to fetch it again)"
rm -rf "$old"
prepare bookworm
expect "... and once removed, it is fetched again" 0 "$(image 6.1.0-58-amd64 6.1.158-1 bookworm)"

# --- A package without a kernel: a failure, nothing left behind.
world
printf 'deb [signed-by=%s] http://deb.debian.org/debian trixie main\n' "$key" > "$work/world/host/debian.list"
target "$deb" trixie Debian Debian trixie main "$work/world/host/debian.list:1"
kernel "$deb" trixie 6.12.48-1-amd64 6.12.48-1 no-image
prepare trixie
line=$(grep "^run-in-vm: linux-image-6.12.48-1-amd64 6.12.48-1 holds no kernel: no readable kernel image " "$work/err")
expect "a package without a kernel image: a failure that says so, nothing left behind" 125 "${line:-(none)}"
[ ! -e "$work/cache/trixie-amd64" ] || fail "a link to a package without a kernel"

# --- Interrupted while fetching: the fetch's directory and apt go too.
for sig in INT TERM; do
    rm -rf "$work/cache" "$work/world/hung"
    kernel "$deb" trixie 6.12.48-1-amd64 6.12.48-2
    interrupt_run "$sig" "$work/world/hung" env -u TESSARO_GUEST_ARCH PATH="$bin:$PATH" FAKE_WORLD="$work/world" \
        FAKE_DOWNLOAD=hang TESSARO_VM_CACHE="$work/cache" TESSARO_VM_SUITE=trixie TESSARO_VM_ACCEL=tcg \
        "$here/vm/run-in-vm.sh" --prepare > /dev/null 2> "$work/err"
    got=""
    want=130
    [ "$sig" = TERM ] && want=143
    expect "SIG$sig during the download: the runner ends" "$want" "run-in-vm: $([ "$sig" = INT ] && echo interrupted || echo terminated)"
    check "... and so does apt" wait_gone "$hung"
done

cases_end
