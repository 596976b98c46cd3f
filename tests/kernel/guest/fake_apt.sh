#!/bin/bash
# Stand-in apt-get, apt-cache and dpkg-deb for kernel_fetch_test.sh (linked
# under those names): a small Debian archive on disk instead of the network.
#
#   $FAKE_WORLD/targets          what the host's `apt-get indextargets` knows,
#                                as apt prints it (one record per index)
#   $FAKE_WORLD/archive/<uri>/dists/<suite>/<component>/Packages
#                                the archive (<uri> with every character but
#                                letters and digits made _)
#   $FAKE_WORLD/pool/<file>      the packages those name (tar.gz files)
#   $FAKE_NET                    "" (the archive answers), down (every fetch
#                                fails as without a network) or hang
#   $FAKE_DOWNLOAD               "" or hang (after a partial file)
#   $FAKE_KEY_WARNING            set: update warns about a legacy keyring
#
# Each call is logged as one line in $FAKE_WORLD/calls; update keeps the
# configuration and sources it was given in $FAKE_WORLD/seen/.  The
# process that hangs writes its id to $FAKE_WORLD/hung.
set -u
world=${FAKE_WORLD:?}

uri_key() { printf %s "$1" | tr -c 'A-Za-z0-9' _; }

# conf_value NAME: NAME's value in the -c file.
conf_value() { sed -n "s|^$1 \"\(.*\)\";\$|\1|p" "$conf"; }

# packages_of PKG: every stanza of PKG in the lists, as "version<TAB>file<TAB>stanza number".
stanzas() {
    local lists
    lists=$(conf_value Dir::State::Lists)
    cat "$lists"/*_Packages 2>/dev/null
}

# best PKG [VERSION]: the stanza of PKG at VERSION, else its highest version.
best() {
    stanzas | awk -v RS= -v p="$1" -v v="${2:-}" '
        { if ($0 !~ "(^|\n)Package: " p "(\n|$)") next
          match($0, /Version: [^\n]+/); ver = substr($0, RSTART + 9, RLENGTH - 9)
          if (v != "" && ver != v) next
          print ver "\t" NR; rec[NR] = $0 }
    ' | sort -V -k1,1 | tail -n 1 | cut -f2 | {
        read -r n || exit 1
        stanzas | awk -v RS= -v n="$n" 'NR == n {print; exit}'
    }
}

name=${0##*/}
echo "$name $*" >> "$world/calls"
if [ "$name" = dpkg-deb ]; then
    [ "$1" = -x ] || { echo "dpkg-deb stand-in: only -x" >&2; exit 2; }
    mkdir -p "$3" && tar -xzf "$2" -C "$3"
    exit
fi

conf="" fmt="" words=()
while [ $# -gt 0 ]; do
    case $1 in
        -c) conf=$2; shift 2 ;;
        -o) shift 2 ;;
        --format) fmt=$2; shift 2 ;;
        -*) shift ;;
        *) words+=("$1"); shift ;;
    esac
done

case $name:${words[0]} in
apt-get:indextargets)
    awk -v RS= -v fmt="$fmt" '{
        delete f
        n = split($0, l, "\n")
        for (i = 1; i <= n; i++) {
            k = toupper(substr(l[i], 1, index(l[i], ":") - 1)); gsub("-", "_", k)
            f[k] = substr(l[i], index(l[i], ":") + 2)
        }
        out = fmt
        while (match(out, /\$\([A-Z_]+\)/)) {
            k = substr(out, RSTART + 2, RLENGTH - 3)
            out = substr(out, 1, RSTART - 1) ((k in f) ? f[k] : "$(" k ")") substr(out, RSTART + RLENGTH)
        }
        print out
    }' "$world/targets" ;;
apt-get:update)
    mkdir -p "$world/seen"
    cp "$conf" "$world/seen/apt.conf"
    parts=$(conf_value Dir::Etc::SourceParts)
    lists=$(conf_value Dir::State::Lists)
    cat "$parts"/*.sources > "$world/seen/sources"
    case ${FAKE_NET:-} in hang) echo $$ > "$world/hung"; exec sleep 300 ;; esac
    status=0
    # One line per (URI, suite, component) of the sources.
    awk -v RS= '{
        uri = ""; n = 0
        m = split($0, l, "\n")
        for (i = 1; i <= m; i++) {
            if (l[i] ~ /^URIs: /) uri = substr(l[i], 7)
            if (l[i] ~ /^Suites: /) ns = split(substr(l[i], 9), s, " ")
            if (l[i] ~ /^Components: /) nc = split(substr(l[i], 13), c, " ")
        }
        for (i = 1; i <= ns; i++) for (j = 1; j <= nc; j++) print uri, s[i], c[j]
    }' "$world/seen/sources" > "$world/seen/indexes"
    while read -r uri suite comp; do
        dir=$world/archive/$(uri_key "$uri")/dists/$suite
        if [ "${FAKE_NET:-}" = down ]; then
            echo "Err:1 $uri $suite InRelease"
            echo "  Temporary failure resolving '${uri#*://}'"
            echo "W: Failed to fetch ${uri}dists/$suite/InRelease  Temporary failure resolving '${uri#*://}'" >&2
        elif [ ! -d "$dir" ]; then
            echo "Err:1 $uri $suite Release"
            echo "E: The repository '$uri $suite Release' does not have a Release file." >&2
            status=100
        elif [ ! -f "$dir/$comp/Packages" ]; then
            echo "W: Skipping acquire of configured file '$comp/binary-amd64/Packages' of '$uri $suite'" >> "$world/warnings"
            echo "W: Skipping acquire of configured file '$comp/binary-amd64/Packages' as repository '$uri $suite InRelease' doesn't have the component '$comp' (component misspelt in sources.list?)" >&2
        else
            echo "Get:1 $uri $suite/$comp amd64 Packages"
            cp "$dir/$comp/Packages" "$lists/$(uri_key "$uri")_${suite}_${comp}_Packages"
        fi
    done < "$world/seen/indexes"
    [ "${FAKE_NET:-}" = down ] && echo "W: Some index files failed to download. They have been ignored, or old ones used instead." >&2
    [ -n "${FAKE_KEY_WARNING:-}" ] && echo "W: legacy trusted.gpg" >> "$world/warnings"
    [ -n "${FAKE_KEY_WARNING:-}" ] && echo "W: http://deb.debian.org/debian/dists/bookworm/InRelease: Key is stored in legacy trusted.gpg keyring (/etc/apt/trusted.gpg), see the DEPRECATION section in apt-key(8) for details." >&2
    exit "$status" ;;
apt-get:download)
    pkg=${words[1]%%=*}
    ver=${words[1]#*=}
    file=$(best "$pkg" "$ver" | sed -n 's/^Filename: //p')
    [ -n "$file" ] || { echo "E: Can't find a source to download version '$ver' of '$pkg:amd64'" >&2; exit 100; }
    if [ "${FAKE_DOWNLOAD:-}" = hang ]; then
        head -c 1000 "$world/pool/$file" > "${file##*/}"
        echo $$ > "$world/hung"
        exec sleep 300
    fi
    cp "$world/pool/$file" . ;;
apt-cache:show)
    best "${words[1]}" || { echo "E: No packages found" >&2; exit 100; } ;;
*)
    echo "$name stand-in: cannot do ${words[*]}" >&2
    exit 2 ;;
esac
