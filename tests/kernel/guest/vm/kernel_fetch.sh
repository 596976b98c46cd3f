# Debian's kernel of a release, fetched from Debian's archive with apt into a
# cache of unpacked kernel packages, for the QEMU guest (vm/run-in-vm.sh).
# Sourced after runner_lib.sh (prog, die, new_scratch, bounded).  The host's
# own apt state is read, never changed: its sources, lists, cache,
# preferences and hooks stay as they are.
#
# The cache, CACHE (every change under its lock, CACHE/.fetch.lock):
#   <release>-<arch>             link to the release's current kernel; the
#                                link's own time says when the release's
#                                package lists were last read
#   <package>_<version>_<arch>/  one unpacked kernel package: boot/, its
#                                modules (lib/modules/ or usr/lib/modules/,
#                                indexed with depmod) and .complete, written
#                                last; a directory without it is never used
#   .fetch.XXXXXX/               a fetch under way: its lists, its download
#
# When it is read again: a run takes the link's kernel as it is while the
# link is less than a day old.  An older link, or none, has the release's
# package lists read (into the fetch's own directory, about 10 MB), and the
# version of the kernel package that linux-image-<arch> depends on there is
# fetched unless the cache has it; the other versions of that release then
# go, except one a run is using (a run holds a shared lock on its kernel's
# .complete).  Where the lists cannot be read, a cached kernel is kept for
# another day, with a warning; without one, the run fails.
# shellcheck shell=bash
# shellcheck disable=SC2034  # kroot, kernel and the like are what the runner reads
# shellcheck disable=SC2154  # prog is the runner's

# Time limits.  Without a network apt gives up within a minute by its own
# limits (Acquire::*::Timeout, 10 s for a connection or a stalled transfer;
# one retry); over those, reading a release's package lists (about 10 MB)
# is cut after kf_lists_limit seconds and fetching the package (about 70 MB)
# after kf_download_limit, so that even a crawling network ends well within
# a guest test's ctest limit (TESSARO_VM_LISTS_LIMIT sets the first, for
# the tests).  A link older than kf_max_age seconds has its release's lists
# read again.
kf_lists_limit=${TESSARO_VM_LISTS_LIMIT:-180}
kf_download_limit=300
kf_max_age=86400

# debian_release_sources RELEASE OUT: writes OUT, deb822 apt sources for
# Debian release RELEASE made from this host's entries for Debian's archive:
# those whose Release file says Origin: Debian (the archive and
# Debian-Security; not backports, not another origin's repository that uses
# the same code names), whatever suite name the host's entry uses (stable,
# bookworm ...), each with its components and the Signed-By of the host's
# entry.  The suites are RELEASE, RELEASE-updates and RELEASE-security, as
# far as the host has them.  Returns 1 with the reason in sources_error
# when the host has no such entry (or has never read its lists: apt-get
# update).
debian_release_sources() {
    local release=$1 out=$2 t=$'\t' uri suite comps entry
    apt-get indextargets --format "\$(TARGET_OF)$t\$(IDENTIFIER)$t\$(ORIGIN)$t\$(LABEL)$t\$(CODENAME)$t\$(REPO_URI)$t\$(COMPONENT)$t\$(SOURCESENTRY)" 2>/dev/null |
        awk -F '\t' -v release="$release" '
            $1 != "deb" || $2 != "Packages" || $3 != "Debian" { next }
            {
                suffix = ""
                if ($4 == "Debian-Security") suffix = "-security"
                else if (index($5, "-")) suffix = substr($5, index($5, "-"))
                if (suffix != "" && suffix != "-updates" && suffix != "-security") next
                key = $6 " " suffix
                if (!(key in comps)) {
                    order[++n] = key
                    line[key] = $6 "\t" release suffix
                    entry[key] = $8
                    comps[key] = ""
                }
                if (index(" " comps[key] " ", " " $7 " ") == 0)
                    comps[key] = comps[key] (comps[key] == "" ? "" : " ") $7
            }
            END {
                for (i = 1; i <= n; i++)
                    print line[order[i]] "\t" comps[order[i]] "\t" entry[order[i]]
            }' > "$out.targets"
    if [ ! -s "$out.targets" ]; then
        rm -f "$out.targets"
        sources_error="no package source of this host is Debian's archive (Origin: Debian in its lists; apt-get update reads them): cannot tell where $release is"
        return 1
    fi
    while IFS=$t read -r uri suite comps entry; do
        printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$comps"
        signed_by_of "${entry%:*}" "${entry##*:}"
        echo
    done < "$out.targets" > "$out"
    rm -f "$out.targets"
}

# signed_by_of FILE N: the Signed-By of the source entry that apt calls
# FILE:N (its N-th stanza in a deb822 .sources file, its N-th line in a
# one-line .list file) as a deb822 field, with an embedded key's lines as
# they are; nothing when it has none.
signed_by_of() {
    case $1 in
    *.sources)
        awk -v n="$2" '
            BEGIN { RS = "" }
            {
                nl = split($0, l, "\n")
                real = 0
                for (i = 1; i <= nl; i++) if (l[i] !~ /^#/) real = 1
                if (!real || ++k != n) next
                on = 0
                for (i = 1; i <= nl; i++) {
                    if (l[i] ~ /^#/) continue
                    if (l[i] ~ /^[ \t]/) { if (on) print l[i]; continue }
                    on = tolower(l[i]) ~ /^signed-by:/
                    if (on) { v = l[i]; sub(/^[^:]*:[ \t]*/, "", v); print "Signed-By: " v }
                }
                exit
            }' "$1" ;;
    *)
        awk -v n="$2" '
            NR == n {
                if (match($0, /\[[^]]*\]/)) {
                    k = split(substr($0, RSTART + 1, RLENGTH - 2), o, /[ \t]+/)
                    for (i = 1; i <= k; i++)
                        if (o[i] ~ /^signed-by=/) print "Signed-By: " substr(o[i], 11)
                }
                exit
            }' "$1" ;;
    esac
}

# release_apt DIR RELEASE ARCH: DIR becomes an apt state of its own for
# RELEASE's packages built for ARCH: its sources (debian_release_sources),
# empty lists, cache, status and preferences, none of the host's hooks,
# only the Packages indexes (no translations, contents or icons) and apt's
# own time limits and retries.  Sets apt_opts, the options of every apt call
# on it.  Returns 1 as debian_release_sources does.
release_apt() {
    local dir=$1 release=$2 arch=$3
    mkdir -p "$dir/sources" "$dir/prefs" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/download"
    : > "$dir/status"
    debian_release_sources "$release" "$dir/sources/debian.sources" || return 1
    cat > "$dir/apt.conf" <<EOF
// Read after the host's configuration: what it sets for its own updates
// and installs does not apply here.
#clear APT::Update;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
#clear DPkg::Pre-Install-Pkgs;
#clear AptCli::Hooks;
#clear Acquire::IndexTargets;
Acquire::IndexTargets::deb::Packages {
    MetaKey "\$(COMPONENT)/binary-\$(ARCHITECTURE)/Packages";
    flatMetaKey "Packages";
    ShortDescription "Packages";
    Description "\$(RELEASE)/\$(COMPONENT) \$(ARCHITECTURE) Packages";
    flatDescription "\$(RELEASE) Packages";
    Optional "0";
};
Acquire::Languages "none";
Acquire::Retries "1";
Acquire::http::Timeout "10";
Acquire::https::Timeout "10";
APT::Architecture "$arch";
#clear APT::Architectures;
APT::Architectures { "$arch"; };
APT::Default-Release "";
APT::Sandbox::User "root";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$dir/sources";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$dir/prefs";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
EOF
    apt_opts=(-c "$dir/apt.conf")
}

# kernel_package DIR RELEASE META: reads the package lists of DIR (made by
# release_apt) and sets kpkg and kpkgver to the package that META depends
# on there and its version.  What counts is whether META resolves: apt's
# warnings (a component the release lacks, a key apt frowns upon, an index
# it could not get) do not stop it.  Returns 1 with the reason in
# fetch_error.
kernel_package() {
    local dir=$1 release=$2 meta=$3 rc=0 dep
    echo "$prog: reading the package lists of $release from $(awk '/^URIs:/ && !seen[$2]++ {printf "%s%s", s, $2; s = ", "}' "$dir/sources/debian.sources")" >&2
    bounded "$kf_lists_limit" apt-get "${apt_opts[@]}" -q update > "$dir/update.log" 2>&1 || rc=$?
    if [ "$rc" = 124 ]; then
        fetch_error="reading the package lists of $release took more than ${kf_lists_limit}s"
        return 1
    fi
    dep=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$meta" 2>/dev/null |
        awk '/^Depends:/ { sub(/^Depends:[ \t]*/, ""); split($0, d, /[ \t]*[,|][ \t]*/); print d[1]; exit }')
    kpkg=${dep%% *}
    kpkgver=""
    if [[ $dep =~ \(=\ *([^\ \)]+)\) ]]; then kpkgver=${BASH_REMATCH[1]}; fi
    if [ -z "$kpkg" ] || [ -z "$kpkgver" ]; then
        grep -E '^(E|W):' "$dir/update.log" | sed "s/^/$prog: apt: /" >&2
        fetch_error="cannot resolve the package $meta of $release (apt-get update exit $rc$(
            grep -m 1 -E '^(E:|W: Failed to fetch)' "$dir/update.log" | sed 's/^/: /'))"
        return 1
    fi
    if ! [[ $kpkg =~ ^[a-z0-9][a-z0-9.+-]*$ && $kpkgver =~ ^[A-Za-z0-9.+~:-]+$ ]]; then
        fetch_error="$meta of $release depends on '$dep', which names no package version"
        return 1
    fi
}

# unpack_kernel DIR ENTRY RELEASE ARCH: fetches $kpkg at $kpkgver into
# DIR, unpacks it, indexes its modules and moves the result to ENTRY, with
# .complete written last.  Returns 1 with the reason in fetch_error.
unpack_kernel() {
    local dir=$1 entry=$2 release=$3 arch=$4 rc=0 debs
    echo "$prog: fetching $kpkg $kpkgver ($release, $arch) into $entry" >&2
    cd "$dir/download" || { fetch_error="cannot enter $dir/download"; return 1; }
    bounded "$kf_download_limit" apt-get "${apt_opts[@]}" -q download "$kpkg=$kpkgver" > "$dir/download.log" 2>&1 || rc=$?
    cd "$OLDPWD" || { fetch_error="cannot return to $OLDPWD"; return 1; }
    debs=("$dir/download"/*.deb)
    if [ "$rc" != 0 ] || [ ! -f "${debs[0]}" ]; then
        sed "s/^/$prog: apt: /" "$dir/download.log" >&2
        fetch_error="apt-get download $kpkg=$kpkgver failed (exit $rc)"
        return 1
    fi
    if ! dpkg-deb -x "${debs[0]}" "$dir/root"; then
        fetch_error="dpkg-deb -x ${debs[0]##*/} failed"
        return 1
    fi
    if ! find_kernel "$dir/root"; then
        fetch_error="$kpkg $kpkgver holds no kernel: $find_error"
        return 1
    fi
    module_view "$dir/view" "$kver" "$moddir"
    if ! depmod -b "$dir/view" "$kver"; then
        fetch_error="depmod of $kpkg $kpkgver failed"
        return 1
    fi
    printf 'package %s\nversion %s\narch %s\nrelease %s\nkernel %s\n' \
        "$kpkg" "$kpkgver" "$arch" "$release" "$kver" > "$dir/root/.complete"
    rm -rf --one-file-system -- "$entry"
    mv -T "$dir/root" "$entry"
}

# complete_entry LINK: sets kentry to the directory LINK names when that
# holds a complete kernel (with kpkgver, its version); returns 1 otherwise.
complete_entry() {
    local target
    target=$(readlink "$1" 2>/dev/null) || return 1
    [[ $target != */* ]] && [ -f "${1%/*}/$target/.complete" ] || return 1
    kentry=${1%/*}/$target
    kpkgver=$(awk '$1 == "version" {print $2}' "$kentry/.complete")
}

# fresh LINK: LINK was made or confirmed less than $kf_max_age s ago.
fresh() {
    local made
    made=$(stat -c %Y "$1" 2>/dev/null) || return 1
    [ $(($(date +%s) - made)) -lt "$kf_max_age" ]
}

# prune CACHE RELEASE ARCH: removes the complete kernels of RELEASE and
# ARCH that no link names and no run holds; .complete goes first, so that a
# directory half removed is never trusted.
prune() {
    local cache=$1 release=$2 arch=$3 l d fd named=" "
    for l in "$cache"/*; do
        [ -L "$l" ] && named+="$(readlink "$l") "
    done
    for d in "$cache"/*/.complete; do
        d=${d%/.complete}
        if [ -L "$d" ] || [ ! -f "$d/.complete" ]; then continue; fi
        [[ $named == *" ${d##*/} "* ]] && continue
        awk -v r="$release" -v a="$arch" '$1 == "release" && $2 != r {x = 1} $1 == "arch" && $2 != a {x = 1} END {exit x}' \
            "$d/.complete" || continue
        exec {fd}< "$d/.complete"
        if flock -n -x "$fd"; then
            echo "$prog: removing the older kernel ${d##*/}" >&2
            rm -f "$d/.complete"
            rm -rf --one-file-system -- "$d"
        fi
        exec {fd}<&-
    done
}

# refresh_release CACHE RELEASE ARCH META: under the cache's lock, reads
# the release's package lists and points its link at the kernel they name,
# fetched unless cached; keeps a cached kernel where that fails.
refresh_release() {
    local cache=$1 release=$2 arch=$3 meta=$4 link=$1/$2-$3 lockfd dir entry
    exec {lockfd}>> "$cache/.fetch.lock"
    flock "$lockfd"
    if complete_entry "$link" && fresh "$link"; then
        exec {lockfd}>&-
        return 0
    fi
    clear_killed_scratch "$cache" .fetch
    new_scratch dir "$cache/.fetch.XXXXXX"
    fetch_error=""
    if ! release_apt "$dir" "$release" "$arch"; then
        fetch_error=$sources_error
    elif kernel_package "$dir" "$release" "$meta"; then
        entry=$cache/${kpkg}_${kpkgver//:/%3a}_$arch
        if [ -f "$entry/.complete" ] || unpack_kernel "$dir" "$entry" "$release" "$arch"; then
            ln -s "${entry##*/}" "$dir/link"
            mv -T "$dir/link" "$link"
            prune "$cache" "$release" "$arch"
        fi
    fi
    rm -rf --one-file-system -- "$dir"
    if [ -n "$fetch_error" ]; then
        complete_entry "$link" || die "$fetch_error"
        echo "$prog: warning: $fetch_error; keeping the cached kernel of $release (${kentry##*/}) for another day" >&2
        touch -h "$link"
    fi
    exec {lockfd}>&-
}

# owned_alone DIR UID: DIR (a link followed) belongs to UID, and neither
# its group nor others may write it.
owned_alone() {
    [ "$(stat -L -c %u "$1")" = "$2" ] && [ -z "$(find -L "$1" -maxdepth 0 -perm /022)" ]
}

# cache_ok CACHE: makes CACHE when missing; refuses one that another user
# could write (what is unpacked there runs as root).
cache_ok() {
    [ -d "$1" ] || { mkdir -p "$1" && chmod 755 "$1"; } || die "cannot make the kernel cache $1"
    owned_alone "$1" "$(id -u)" || die "the kernel cache $1 must belong to $(id -un) and be writable by nobody else"
}

# clear_killed_scratch CACHE PREFIX: removes CACHE's directories PREFIX.*,
# all but the lock PREFIX.lock.  Only a holder of that lock makes them, so
# under it any there are a killed run's.
clear_killed_scratch() {
    local d
    for d in "$1/$2".*; do
        [ "$d" = "$1/$2.lock" ] || rm -rf --one-file-system -- "$d"
    done
}

# release_kernel CACHE RELEASE ARCH META: sets kroot to the cache's
# unpacked kernel of RELEASE for ARCH (the package META depends on there)
# and kpkgver to its package version, read again or fetched as the header
# says, and holds it (a shared lock on its .complete, on descriptor
# kroot_fd) so that no other run removes it while this one lives.
release_kernel() {
    local cache=$1 release=$2 arch=$3 meta=$4 link=$1/$2-$3 try
    cache_ok "$cache"
    for try in 1 2 3; do
        if ! complete_entry "$link" || ! fresh "$link"; then
            refresh_release "$cache" "$release" "$arch" "$meta"
        fi
        complete_entry "$link" || die "no kernel of $release in $cache after its fetch"
        exec {kroot_fd}< "$kentry/.complete"
        flock -s "$kroot_fd"
        if [ "$kentry/.complete" -ef "/proc/self/fd/$kroot_fd" ]; then
            kroot=$kentry
            return 0
        fi
        # Replaced and removed between the look and the lock: look again.
        exec {kroot_fd}<&-
    done
    die "the kernel of $release in $cache kept changing (try $try)"
}

# find_kernel ROOT: sets kernel (the newest image), kver and moddir from an
# unpacked kernel package, whose modules are under lib/modules or, as since
# Debian 13, usr/lib/modules.  Returns 1 with the reason in find_error.
find_kernel() {
    local d
    kernel=$(printf '%s\n' "$1"/boot/vmlinuz-* | sort -V | tail -n 1)
    if [ -z "$kernel" ] || [ ! -r "$kernel" ]; then
        find_error="no readable kernel image $1/boot/vmlinuz-*"
        return 1
    fi
    kver=${kernel##*/vmlinuz-}
    moddir=""
    for d in "$1/lib/modules/$kver" "$1/usr/lib/modules/$kver"; do
        if [ -d "$d" ]; then moddir=$(cd "$d" && pwd -P); break; fi
    done
    if [ -z "$moddir" ]; then
        find_error="no modules for $kernel under $1/lib/modules or $1/usr/lib/modules"
        return 1
    fi
}

# module_view DIR KVER MODDIR: DIR becomes a root that holds MODDIR at both
# lib/modules/KVER and usr/lib/modules/KVER, for depmod -b and modprobe -d,
# which look in one or the other as the host's kmod was built.
module_view() {
    mkdir -p "$1/lib/modules" "$1/usr/lib/modules"
    ln -sfn "$3" "$1/lib/modules/$2"
    ln -sfn "$3" "$1/usr/lib/modules/$2"
}
