# The userland of a QEMU guest whose architecture is not the host's
# (TESSARO_GUEST_ARCH=arm64 on an amd64 host): a Debian root of that
# architecture's programs, which the guest stacks above the host tree
# (overlayfs, lowerdir=<root>:<host tree>), so that the project's paths stay
# where they are and every program comes from the root.  Sourced by
# vm/run-in-vm.sh after runner_lib.sh and kernel_fetch.sh (die,
# new_scratch, bounded, cache_ok, clear_killed_scratch, debian_release_sources, the runner's
# architecture and kernel).
#
# Built once per release, architecture and package list, nothing foreign
# run on the host and no binfmt_misc handler registered on it: debootstrap
# --foreign unpacks the release's required packages and downloads the rest
# on the host, then a guest of that architecture runs debootstrap's second
# stage on a tmpfs of its own, the tree going in and out as one archive.
#
# The cache, CACHE (the runner's kernel cache's userland/; every change
# under its lock, CACHE/.build.lock):
#   <release>-<arch>-<key>/   one root, key the hash of its package list
#                             and of this recipe; its .complete is written
#                             last, and a directory without it is never used
#   .build.XXXXXX/            a build under way
# A run holds a shared lock on its root's .complete; a new root of a
# release and architecture removes their others that no run holds.
# shellcheck shell=bash
# shellcheck disable=SC2034  # uroot and the like are what the runner reads
# shellcheck disable=SC2154  # prog, arch, kernel, qemu ... are the runner's

# Every program the guest runs from its userland, by Debian package: those
# of the kernel tests (tests/kernel/*.sh, lib.sh, the black-box stand-ins
# they start), of the guest's own stage 2 (guest_inside.sh), of a build's
# tests and its installation (cmake, ctest, dpkg -i, man -w), and the
# initramfs's static busybox.  A path names a program outside PATH.  A test
# that starts using another program adds it here; until then the guest
# names it when a test runs it (it would be the host's, of another
# architecture).
userland_programs=(
    "bash: bash"
    "dash: sh"
    "coreutils: basename cat chmod chown cp cut date dirname env head id install join ln mkdir mkfifo mktemp mv od paste readlink rm seq sleep sort stat tail tee timeout touch tr true uname uniq wc"
    "util-linux: flock mountpoint nsenter setpriv unshare"
    "mount: mount umount"
    "findutils: find xargs"
    "grep: grep"
    "sed: sed"
    "mawk: awk"
    "diffutils: diff"
    "hostname: hostname"
    "procps: sysctl"
    "kmod: modprobe"
    "iproute2: ip tc"
    "bpftool: bpftool"
    "ethtool: ethtool"
    "tcpdump: tcpdump"
    "python3: python3"
    "cmake: cmake ctest"
    "dpkg: dpkg"
    "man-db: man"
    "busybox-static: busybox"
    # The status test runs Debian's node exporter from where scripts/deps.sh
    # unpacks it on the host: the root has its own there (a link to the
    # installed one, whose service nothing starts).
    "prometheus-node-exporter: /var/cache/tessaro-deps/prometheus-node-exporter/usr/bin/prometheus-node-exporter"
)
# Packages the root holds besides: Python's Prometheus parser (the status
# test) and the libraries a build's programs and tests link at run time.
userland_libraries=(python3-prometheus-client libbpf1)
# The links userland_programs' paths need: PATH TARGET.
userland_links=("/var/cache/tessaro-deps/prometheus-node-exporter/usr/bin/prometheus-node-exporter /usr/bin/prometheus-node-exporter")
# How a root is built: part of its key, so that a change to the steps of
# build_userland builds the roots again.
userland_recipe=1

# Time limits: debootstrap's first stage (its downloads, about 100 MB) and
# the second stage's guest (about 7 minutes under emulation beside other
# work; the limit leaves room for a machine under heavy load).
ul_download_limit=900
ul_build_limit=2700

# userland_hint: what to do about a host program that a test runs in the
# guest.
userland_hint() {
    echo "run a build for $arch there, and for a Debian program add its package to userland_programs in tests/kernel/guest/vm/userland.sh"
}

# userland_packages: the root's packages beyond debootstrap's minimal base,
# one a line (some more than once).
userland_packages() {
    local entry
    for entry in "${userland_programs[@]}"; do echo "${entry%%:*}"; done
    printf '%s\n' "${userland_libraries[@]}"
}

# userland_key RELEASE ARCH: the name of the root of RELEASE and ARCH with
# this package list and recipe.
userland_key() {
    local sum
    sum=$( { echo "recipe $userland_recipe"; userland_packages | LC_ALL=C sort -u; printf '%s\n' "${userland_links[@]}"; } |
        sha256sum)
    echo "$1-$2-${sum:0:12}"
}

# userland_missing ROOT: sets missing to the programs of userland_programs
# that ROOT lacks, as "'PROGRAM' (Debian package PACKAGE)" words; returns 1
# when it lacks one.  A program counts when ROOT has it, or a link by its
# name, in one of the guest's PATH directories.
userland_missing() {
    local root=$1 entry package program d found
    missing=""
    for entry in "${userland_programs[@]}"; do
        package=${entry%%:*}
        for program in ${entry#*:}; do
            found=0
            if [[ $program == /* ]]; then
                if [ -e "$root$program" ] || [ -L "$root$program" ]; then found=1; fi
            else
                for d in usr/local/sbin usr/local/bin usr/sbin usr/bin sbin bin; do
                    if [ -e "$root/$d/$program" ] || [ -L "$root/$d/$program" ]; then found=1; break; fi
                done
            fi
            [ "$found" = 1 ] || missing+="${missing:+, }'$program' (Debian package $package)"
        done
    done
    [ -z "$missing" ]
}

# release_userland CACHE RELEASE ARCH: sets uroot to the cache's root of
# RELEASE for ARCH with this package list, built first when there is none,
# and holds it (a shared lock on its .complete, on descriptor uroot_fd) so
# that no other run removes it while this one lives.  Every program of
# userland_programs must be there.
release_userland() {
    local cache=$1 release=$2 arch=$3 key entry try
    cache_ok "$cache"
    key=$(userland_key "$release" "$arch")
    entry=$cache/$key
    for try in 1 2 3; do
        [ -f "$entry/.complete" ] || build_userland "$cache" "$release" "$arch" "$key"
        exec {uroot_fd}< "$entry/.complete" || die "no $arch userland of $release in $cache after its build"
        flock -s "$uroot_fd"
        if [ "$entry/.complete" -ef "/proc/self/fd/$uroot_fd" ]; then
            userland_missing "$entry" ||
                die "the $arch userland $entry lacks $missing, which the guest runs (remove $entry to build it again)"
            uroot=$entry
            return 0
        fi
        exec {uroot_fd}<&-
    done
    die "the $arch userland of $release in $cache kept changing (try $try)"
}

# build_userland CACHE RELEASE ARCH KEY: under the cache's lock, builds the
# root KEY unless another run has meanwhile, then removes the release's
# and architecture's other roots that no run holds.  Whole or nothing: the
# build happens in a directory of its own, removed on every way out, and
# the root moves into place with its .complete.
build_userland() {
    local cache=$1 release=$2 arch=$3 key=$4 lockfd dir d fd
    exec {lockfd}>> "$cache/.build.lock"
    flock "$lockfd"
    if [ ! -f "$cache/$key/.complete" ]; then
        clear_killed_scratch "$cache" .build
        new_scratch dir "$cache/.build.XXXXXX"
        echo "$prog: building the $arch userland of $release in $cache/$key (once; minutes)" >&2
        first_stage "$dir" "$release" "$arch"
        second_stage "$dir" "$release" "$arch"
        printf 'release %s\narch %s\nkey %s\n' "$release" "$arch" "$key" > "$dir/root/.complete"
        rm -rf --one-file-system -- "${cache:?}/$key"
        mv -T "$dir/root" "$cache/$key"
        rm -rf --one-file-system -- "$dir"
        echo "$prog: the $arch userland of $release is built: $(du -sm "$cache/$key" | cut -f1) MB" >&2
    fi
    # The others of the release and architecture, and any half removed.
    for d in "$cache/$release-$arch"-*; do
        if [ ! -d "$d" ] || [ "$d" = "$cache/$key" ]; then continue; fi
        if [ -f "$d/.complete" ]; then
            exec {fd}< "$d/.complete"
            if flock -n -x "$fd"; then
                echo "$prog: removing the older userland ${d##*/}" >&2
                rm -f "$d/.complete"
            fi
            exec {fd}<&-
        fi
        [ -f "$d/.complete" ] || rm -rf --one-file-system -- "$d"
    done
    exec {lockfd}>&-
}

# first_stage DIR RELEASE ARCH: debootstrap --foreign into DIR/root from
# Debian's archive at the address of the host's entry for RELEASE
# (debian_release_sources), verified with that entry's key.
first_stage() {
    local dir=$1 release=$2 arch=$3 mirror keyring="" include rc=0
    command -v debootstrap > /dev/null || die "no debootstrap to build the $arch userland of $release (Debian package debootstrap)"
    debian_release_sources "$release" "$dir/debian.sources" || die "$sources_error"
    mirror=$(release_field "$dir/debian.sources" "$release" URIs)
    [ -n "$mirror" ] || die "no source of this host names Debian's archive for $release"
    release_keyring "$dir" "$release"
    include=$(userland_packages | LC_ALL=C sort -u | paste -sd, -)
    bounded "$ul_download_limit" debootstrap --foreign --arch="$arch" --variant=minbase \
        --include="$include" ${keyring:+--keyring="$keyring"} "$release" "$dir/root" "$mirror" \
        > "$dir/debootstrap.log" 2>&1 || rc=$?
    if [ "$rc" != 0 ]; then
        sed "s/^/$prog: debootstrap: /" "$dir/debootstrap.log" | tail -n 20 >&2
        die "debootstrap --foreign of $release ($arch) failed (exit $rc$([ "$rc" = 124 ] && echo ", after ${ul_download_limit}s"))"
    fi
    # On a host it takes for a container, debootstrap links the tree's
    # /proc to the host's: the guest mounts its own there.
    if [ -L "$dir/root/proc" ]; then rm "$dir/root/proc" && mkdir -m 555 "$dir/root/proc"; fi
}

# release_field SOURCES RELEASE FIELD: FIELD's value in the stanza of
# SOURCES (debian_release_sources') whose suite is RELEASE itself, with the
# lines that continue it (an embedded key's), their leading blank off.
release_field() {
    awk -v r="$2" -v f="$3" 'BEGIN { RS = "" }
        { n = split($0, l, "\n"); s = ""; on = 0; v = ""
          for (i = 1; i <= n; i++) {
              if (l[i] ~ /^Suites: /) s = substr(l[i], 9)
              if (index(l[i], f ":") == 1) {
                  on = 1; v = substr(l[i], length(f) + 2); sub(/^[ \t]*/, "", v); continue
              }
              if (on && l[i] ~ /^[ \t]/) { v = v (v == "" ? "" : "\n") substr(l[i], 2); continue }
              on = 0
          }
          if (s == r) { print v; exit } }' "$1"
}

# release_keyring DIR RELEASE: sets keyring to the Signed-By of the host's
# entry for RELEASE as a file debootstrap reads: the entry's keyring file,
# or its embedded key without its armour in DIR/keyring.gpg; "" (then
# debootstrap takes Debian's archive keyring) for an entry without one.
release_keyring() {
    local dir=$1 k
    k=$(release_field "$dir/debian.sources" "$2" Signed-By)
    keyring=""
    case $k in
    *"-----BEGIN PGP PUBLIC KEY BLOCK-----"*)
        # The lines after the armour's header (up to its blank line, "."
        # in a source entry) and before its checksum are the key in base64.
        awk '/^-----BEGIN/ { head = 1; next } head && /^\.?$/ { head = 0; body = 1; next }
             /^=/ || /^-----END/ { body = 0 } body' <<< "$k" | base64 -d > "$dir/keyring.gpg" ||
            die "cannot read the key embedded in the host's source entry for $2"
        keyring=$dir/keyring.gpg ;;
    *)
        for k in ${k//,/ }; do
            if [[ $k == /* ]] && [ -r "$k" ]; then keyring=$k; break; fi
        done ;;
    esac
}

# second_stage DIR RELEASE ARCH: boots a guest of ARCH that runs
# debootstrap's second stage on DIR/root there, then gives the root what
# userland_programs' paths need and checks it has every program.  The
# guest gets the tree as one archive and gives it back as one (DIR/io,
# its only 9p export): unpacked into a tmpfs, dpkg runs at the speed of
# the emulated CPU, not at that of a 9p request per file operation.
second_stage() {
    local dir=$1 release=$2 arch=$3 bb rc=0 link debs
    # The initramfs's busybox: the root's own, from its package (only the
    # required packages are unpacked yet).
    debs=("$dir/root"/var/cache/apt/archives/busybox-static_*_"$arch".deb)
    { [ -f "${debs[0]}" ] && dpkg-deb -x "${debs[0]}" "$dir/busybox"; } ||
        die "no busybox-static package of $arch among the downloads for $release"
    for bb in "$dir/busybox/bin/busybox" "$dir/busybox/usr/bin/busybox" ""; do [ ! -f "$bb" ] || break; done
    [ -n "$bb" ] || die "the busybox-static package of $release ($arch) holds no busybox"
    initramfs_base "$dir/initrd" "$bb" virtio_pci 9pnet_virtio 9p
    {
        initramfs_head
        cat <<'EOF'
mount9p io /ro "$o"
$B mount -t tmpfs -o mode=755,size=90% tmpfs /newroot
$B tar -xf /ro/first-stage.tar -C /newroot || fail "unpack the first stage"
$B mkdir -p /newroot/.io
$B mount --move /ro /newroot/.io
$B umount /sys /proc /dev
exec $B switch_root /newroot /bin/sh /.io/second-stage
EOF
    } > "$dir/initrd/init"
    chmod 755 "$dir/initrd/init"
    pack_initramfs "$dir/initrd" "$dir/initrd.gz"
    mkdir -p "$dir/io"
    cat > "$dir/io/second-stage" <<'EOF'
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
/debootstrap/debootstrap --second-stage > /.io/log 2>&1
rc=$?
if [ "$rc" = 0 ]; then
    # The downloads and debootstrap's package list are no part of the root.
    rm -rf /var/cache/apt/archives/*.deb /var/lib/apt/lists/*
    tar --one-file-system --xattrs --exclude=./.io -cf /.io/root.tar -C / . >> /.io/log 2>&1 || rc=$?
fi
echo "$rc" > /.io/rc
[ -e /proc/sysrq-trigger ] || mount -t proc proc /proc
sync
echo o > /proc/sysrq-trigger
sleep 10
EOF
    tar -C "$dir/root" -cf "$dir/io/first-stage.tar" . || die "cannot pack the first stage of the $arch userland"
    rm -rf --one-file-system -- "$dir/root"
    local accel=tcg cpu=$tcg_cpu mem=2048M qargs
    guest_args "$dir/initrd.gz" "$dir/console.log" "loglevel=3 rdinit=/init"
    # shellcheck disable=SC2207  # fsdev prints whole option words
    qargs+=($(fsdev io "$dir/io" "" io))
    bounded "$ul_build_limit" "$qemu" "${qargs[@]}" < /dev/null > "$dir/qemu.log" 2>&1 || rc=$?
    if [ "$(cat "$dir/io/rc" 2>/dev/null)" != 0 ]; then
        { tail -n 20 "$dir/io/log" | sed "s/^/$prog: second stage: /"
          grep -v '^[[:space:]]*$' "$dir/console.log" | tail -n 10 | sed "s/^/$prog: console: /"; } >&2 2>/dev/null || true
        die "debootstrap's second stage of the $arch userland of $release failed ($(
            if [ "$rc" = 124 ]; then echo "the guest was stopped after ${ul_build_limit}s"
            elif [ -f "$dir/io/rc" ]; then echo "exit $(cat "$dir/io/rc")"
            else echo "the guest ended (exit $rc) without a status"; fi))"
    fi
    mkdir "$dir/root"
    tar -C "$dir/root" --numeric-owner --xattrs -xpf "$dir/io/root.tar" ||
        die "cannot unpack the second stage of the $arch userland"
    rm -rf --one-file-system -- "$dir/io"
    for link in "${userland_links[@]}"; do
        mkdir -p "$dir/root$(dirname "${link%% *}")"
        ln -sfn "${link#* }" "$dir/root${link%% *}"
    done
    userland_missing "$dir/root" || die "the $arch userland of $release lacks $missing once built"
}
