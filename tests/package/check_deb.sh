#!/bin/bash
# check_deb.sh BUILD_DIR [CPACK]
#
# Builds the tessaro-bpf Debian package from BUILD_DIR with cpack, unpacks it
# into a throw-away root with dpkg -x and checks:
#   - control fields: package name, maintainer, the run-time Depends on the
#     packages of tc, bpftool, mount, libc and libstdc++, and on no essential
#     package (mountpoint and id come from those);
#   - layout: the engine at /opt/tessaro/bin/tessaro-bpf and the status tool
#     at /opt/tessaro/bin/tessaro-status (executables), the XDP object at
#     /opt/tessaro/bpf/xdp_ingress.o and the egress filters' checksum action
#     at /opt/tessaro/bpf/egress_csum.o (ELFs for the BPF machine), a private
#     /opt/tessaro/runtime, and outside /opt/tessaro only the Debian texts
#     (copyright, changelog.gz, lintian overrides), the manual pages and the
#     link /usr/sbin/tessaro-status -> /opt/tessaro/bin/tessaro-status;
#   - a manual page for every program in /opt/tessaro/bin, in
#     /usr/share/man/man8, that `man -l` renders;
#   - every host binary built for the package's architecture and stripped,
#     its debug information in the -dbgsym package beside it under its
#     build ID; every BPF object without DWARF but with its BTF, and (as
#     root) still loadable with bpftool;
#   - lintian: no error that is not overridden, every override preceded by
#     its reason, no override left unused;
#   - that no launch key and no state file is shipped;
#   - (as root) installed with dpkg -i into a fresh root, an operator's
#     commands work there (fresh_install.sh).  A package for another
#     architecture than this machine's (a cross build's) gets every other
#     check here, and fresh_install.sh on a machine of its architecture.
# Exit 77 (skip) when cpack, dpkg-deb, readelf, lintian or man is missing,
# or, after every other check passed, when not root for the load and the
# install (see tests/support/skip.sh).
set -u

build_dir=${1:?usage: check_deb.sh BUILD_DIR [CPACK]}
cpack_bin=${2:-cpack}

. "$(dirname "$0")/../support/skip.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok:   $*"; }

command -v "$cpack_bin" >/dev/null 2>&1 || skip "cpack not found ($cpack_bin)"
command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb not found (install dpkg)"
command -v readelf >/dev/null 2>&1 || skip "readelf not found (install binutils)"
command -v lintian >/dev/null 2>&1 || skip "lintian not found (install lintian)"
command -v man >/dev/null 2>&1 || skip "man not found (install man-db)"
[ -f "$build_dir/CPackConfig.cmake" ] ||
    { echo "FAIL: $build_dir/CPackConfig.cmake missing: is cmake/package.cmake included?"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-deb-test.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT

if ! "$cpack_bin" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB failed (is the tree built? tessaro-bpf, xdp_ingress.o and egress_csum.o are packaged)"
    exit 1
fi
shopt -s nullglob
# built_one VAR SUFFIX WHAT: VAR is the one package file cpack wrote with
# SUFFIX.
built_one() {
    local files=("$work"/out/*"$2")
    if [ "${#files[@]}" -ne 1 ]; then
        cat "$work/cpack.log"
        echo "FAIL: expected one $3, found ${#files[@]}"
        exit 1
    fi
    printf -v "$1" '%s' "${files[0]}"
    ok "built $(basename "${files[0]}")"
}
deb="" ddeb=""
built_one deb .deb .deb
built_one ddeb .ddeb "-dbgsym .ddeb beside the .deb"

# --- control fields -------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
if [ "$(field Package)" = tessaro-bpf ]; then ok "Package: tessaro-bpf"; else fail "Package is '$(field Package)'"; fi
if [ -n "$(field Maintainer)" ]; then ok "Maintainer: $(field Maintainer)"; else fail "no Maintainer field"; fi
if [ -n "$(field Description)" ]; then ok "Description present"; else fail "no Description field"; fi
if [ -n "$(field Architecture)" ]; then ok "Architecture: $(field Architecture)"; else fail "no Architecture field"; fi

depends=$(field Depends)
echo "      Depends: $depends"
# Split the field into package names (alternatives and version limits dropped).
dep_names=$(printf '%s\n' "$depends" | tr ',|' '\n' | sed -e 's/(.*)//' -e 's/:any//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | sed '/^$/d')
for want in iproute2 bpftool mount libc6 libstdc++6; do
    if printf '%s\n' "$dep_names" | grep -qxF -- "$want"; then
        ok "depends on $want"
    else
        fail "Depends lacks $want"
    fi
done
# Essential packages are on every system and are never named.
for name in $dep_names; do
    if [ "$(dpkg-query -W -f='${Essential}' "$name" 2>/dev/null)" = yes ]; then
        fail "Depends names the essential package $name"
    fi
done

# --- contents -------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x failed"; exit 1; }
listing=$(dpkg-deb -c "$deb")

engine="$root/opt/tessaro/bin/tessaro-bpf"
if [ -f "$engine" ] && [ -x "$engine" ]; then
    ok "/opt/tessaro/bin/tessaro-bpf is an executable file"
else
    fail "/opt/tessaro/bin/tessaro-bpf missing or not executable"
fi
if [ -f "$engine" ] && readelf -h "$engine" 2>/dev/null | grep -q 'Type:.*\(EXEC\|DYN\)'; then
    ok "the engine is an ELF executable"
else
    fail "the engine is not an ELF executable"
fi
status_tool="$root/opt/tessaro/bin/tessaro-status"
if [ -f "$status_tool" ] && [ -x "$status_tool" ]; then
    ok "/opt/tessaro/bin/tessaro-status is an executable file"
else
    fail "/opt/tessaro/bin/tessaro-status missing or not executable"
fi
for program in "$root"/opt/tessaro/bin/*; do
    name=$(basename "$program")
    [ -x "$program" ] || continue
    page="$root/usr/share/man/man8/$name.8.gz"
    if [ ! -f "$page" ]; then
        fail "no manual page for $name at /usr/share/man/man8/$name.8.gz"
        continue
    fi
    rendered=$(LC_ALL=C man --warnings -l "$page" 2>"$work/man.err")
    if grep -qE "^ +$name +- " <<< "$rendered" && [ ! -s "$work/man.err" ]; then
        ok "man -l renders the manual page of $name"
    else
        fail "the manual page of $name does not render: $(cat "$work/man.err")"
    fi
done
# bpf_object NAME SECTION [SYMBOL]: /opt/tessaro/bpf/NAME is a relocatable
# BPF ELF with a section named SECTION (and the symbol SYMBOL).
bpf_object() {
    local object="$root/opt/tessaro/bpf/$1" machine type
    if [ ! -f "$object" ]; then
        fail "/opt/tessaro/bpf/$1 missing"
        return
    fi
    machine=$(readelf -h "$object" 2>/dev/null | sed -n 's/^ *Machine: *//p')
    type=$(readelf -h "$object" 2>/dev/null | sed -n 's/^ *Type: *//p')
    if [ "$machine" = "Linux BPF" ] && [[ $type == REL* ]]; then
        ok "/opt/tessaro/bpf/$1 is a relocatable ELF for the BPF machine"
    else
        fail "$1: machine '$machine', type '$type' (want Linux BPF, REL)"
    fi
    if readelf -SW "$object" 2>/dev/null | grep -qE " $2 "; then
        ok "$1 has the section $2"
    else
        fail "$1 has no section $2"
    fi
    if [ -n "${3:-}" ]; then
        if readelf -s "$object" 2>/dev/null | grep -qw "$3"; then
            ok "$1 defines $3"
        else
            fail "$1 has no symbol $3"
        fi
    fi
}
bpf_object xdp_ingress.o xdp ingress_rules
bpf_object egress_csum.o action egress_csum
if [ -d "$root/opt/tessaro/runtime" ] &&
   printf '%s\n' "$listing" | grep -qE '^drwx------ root/root .* \./opt/tessaro/runtime/$'; then
    ok "/opt/tessaro/runtime is shipped as root-only directory"
else
    fail "/opt/tessaro/runtime missing or not drwx------ root/root"
fi

link=$root/usr/sbin/tessaro-status
if [ -L "$link" ] && [ "$(readlink "$link")" = /opt/tessaro/bin/tessaro-status ]; then
    ok "/usr/sbin/tessaro-status links to /opt/tessaro/bin/tessaro-status"
else
    fail "/usr/sbin/tessaro-status is no link to /opt/tessaro/bin/tessaro-status"
fi

# Outside /opt/tessaro: these files and the directories that hold them.
shipped_outside=(
    ./usr/sbin/tessaro-status
    ./usr/share/doc/tessaro-bpf/copyright
    ./usr/share/doc/tessaro-bpf/changelog.gz
    ./usr/share/lintian/overrides/tessaro-bpf
    ./usr/share/man/man8/tessaro-bpf.8.gz
    ./usr/share/man/man8/tessaro-status.8.gz
)
outside=$(cd "$root" && find . -mindepth 1 \( -path ./opt/tessaro -o -path './opt/tessaro/*' \) -prune -o ! -type d -print | sort)
wanted_outside=$(printf '%s\n' "${shipped_outside[@]}" | sort)
if [ "$outside" = "$wanted_outside" ]; then
    ok "outside /opt/tessaro only: ${shipped_outside[*]}"
else
    fail "files outside /opt/tessaro:"$'\n'"$outside"$'\n'"want:"$'\n'"$wanted_outside"
fi

# --- Debian texts -----------------------------------------------------------
doc="$root/usr/share/doc/tessaro-bpf"
if grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" 2>/dev/null; then
    ok "copyright file in the machine-readable format"
else
    fail "no machine-readable copyright file"
fi
# gzip -9n: no file name, no time stamp, maximum compression (XFL 2).
gz_header=$(od -An -tx1 -N10 "$doc/changelog.gz" 2>/dev/null | tr -d ' \n')
if [[ $gz_header == 1f8b0800000000000203 ]] && gzip -t "$doc/changelog.gz"; then
    ok "changelog.gz compressed with gzip -9n"
else
    fail "changelog.gz missing or not compressed with gzip -9n (header $gz_header)"
fi
top_version=$(gzip -dc "$doc/changelog.gz" 2>/dev/null | sed -n '1s/^tessaro-bpf (\([^)]*\)).*/\1/p')
if [ -n "$top_version" ] && [ "$top_version" = "$(field Version)" ]; then
    ok "the changelog's latest entry is for $top_version"
else
    fail "the changelog's latest entry is for '$top_version', the package is $(field Version)"
fi

# --- stripped binaries, their debug package, BPF objects --------------------
dbgroot="$work/dbgsym"
dpkg-deb -x "$ddeb" "$dbgroot" || { echo "FAIL: dpkg-deb -x of the -dbgsym package failed"; exit 1; }
if [ "$(dpkg-deb -f "$ddeb" Package)" = tessaro-bpf-dbgsym ] &&
   [ "$(dpkg-deb -f "$ddeb" Depends)" = "tessaro-bpf (= $(field Version))" ]; then
    ok "tessaro-bpf-dbgsym depends on tessaro-bpf (= $(field Version))"
else
    fail "-dbgsym control: Package '$(dpkg-deb -f "$ddeb" Package)', Depends '$(dpkg-deb -f "$ddeb" Depends)'"
fi
bpf_objects=()
host_binaries=0
# Every binary is for the package's architecture (a cross build's too).
case $(field Architecture) in
    amd64) elf_machine="Advanced Micro Devices X86-64" ;;
    arm64) elf_machine=AArch64 ;;
    *) elf_machine="(a machine this test does not know)" ;;
esac
while IFS= read -r -d '' file; do
    header=$(readelf -h "$file" 2>/dev/null) || continue
    name=${file#"$root"}
    sections=$(readelf -SW "$file" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p')
    if grep -q 'Machine: *Linux BPF' <<< "$header"; then
        bpf_objects+=("$file")
        if grep -q '^\.debug_' <<< "$sections"; then
            fail "$name still has DWARF sections"
        elif grep -qx '\.BTF' <<< "$sections" && grep -qx '\.BTF\.ext' <<< "$sections"; then
            ok "$name: no DWARF, its BTF kept"
        else
            fail "$name lost sections it needs: $(tr '\n' ' ' <<< "$sections")"
        fi
    elif grep -qE 'Type: *(EXEC|DYN)' <<< "$header"; then
        host_binaries=$((host_binaries + 1))
        machine=$(sed -n 's/^ *Machine: *//p' <<< "$header")
        if [ "$machine" != "$elf_machine" ]; then
            fail "$name is built for '$machine', the package is for $(field Architecture) ('$elf_machine')"
        fi
        build_id=$(readelf -n "$file" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
        debug_file="$dbgroot/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
        if grep -qE '^(\.symtab|\.debug_.*)$' <<< "$sections"; then
            fail "$name is not stripped"
        elif [ -z "$build_id" ] || [ ! -s "$debug_file" ]; then
            fail "$name: no debug file for build ID '$build_id' in the -dbgsym package"
        elif ! grep -qx '\.gnu_debuglink' <<< "$sections"; then
            fail "$name has no .gnu_debuglink"
        else
            ok "$name ($machine) stripped, its debug file under build ID $build_id"
        fi
    fi
done < <(find "$root" -type f -print0)
[ "$host_binaries" -gt 0 ] || fail "no host binary found in the package"
[ "${#bpf_objects[@]}" -gt 0 ] || fail "no BPF object found in the package"

# --- lintian ------------------------------------------------------------------
# Every override in the shipped file has its reason on the comment line
# right above it.
overrides="$root/usr/share/lintian/overrides/tessaro-bpf"
without_reason=$(awk '/^[[:space:]]*#/ { reason = 1; next }
                      /^[[:space:]]*$/ { reason = 0; next }
                      { if (!reason) print; reason = 0 }' "$overrides" 2>/dev/null)
if [ -s "$overrides" ] && [ -z "$without_reason" ]; then
    ok "every lintian override has its reason"
else
    fail "lintian overrides without a reason: ${without_reason:-(no overrides file)}"
fi
# One package at a time: given both, lintian groups them and fails to.
# The overridden tags are listed by a second run, as --show-overrides
# changes lintian's exit status.
for package in "$deb" "$ddeb"; do
    lintian_log="$work/lintian.log"
    lintian --info --display-info "$package" >"$lintian_log" 2>&1
    lintian_status=$?
    lintian --show-overrides "$package" 2>&1 | grep -E '^[EWIO]:' | sed 's/^/      /'
    errors=$(grep -E '^E:' "$lintian_log")
    unused=$(grep -E 'unused-override|mismatched-override' "$lintian_log")
    if [ -z "$errors" ] && [ "$lintian_status" -eq 0 ]; then
        ok "lintian $(basename "$package"): no error that is not overridden"
    else
        fail "lintian $(basename "$package") (status $lintian_status): ${errors:-$(cat "$lintian_log")}"
    fi
    [ -z "$unused" ] || fail "lintian $(basename "$package"): $unused"
done

not_root=$(printf '%s\n' "$listing" | awk '$2 != "root/root"')
if [ -z "$not_root" ]; then ok "every entry is owned by root/root"; else fail "entries not owned by root: $not_root"; fi

secrets=$(cd "$root" && find . \( -name '.engine.key' -o -name '*.key' -o -name 'source_ip_engine_state.json' \) -print)
if [ -z "$secrets" ]; then ok "no key file and no state file shipped"; else fail "shipped secrets/state: $secrets"; fi
runtime_content=$(find "$root/opt/tessaro/runtime" -mindepth 1 2>/dev/null)
if [ -z "$runtime_content" ]; then ok "the runtime directory is empty"; else fail "runtime directory not empty: $runtime_content"; fi

if [ "$failures" -ne 0 ]; then
    echo "--- package listing"
    printf '%s\n' "$listing"
    echo "$failures check(s) failed"
    exit 1
fi

# --- the stripped BPF objects still load ----------------------------------
# In a private mount namespace with a BPF filesystem of its own.
if [ "$(id -u)" -ne 0 ] || ! command -v bpftool >/dev/null 2>&1 ||
   ! unshare -m -n --propagation private true 2>/dev/null; then
    skip "every other package check passed; loading the BPF objects and installing the package need root, bpftool and unshare"
fi
for object in "${bpf_objects[@]}"; do
    name=${object#"$root"}
    # shellcheck disable=SC2016 # "$1" is the inner shell's, the object
    if unshare -m --propagation private sh -c '
        mount -t bpf bpf /sys/fs/bpf && mkdir -p /sys/fs/bpf/t14-pkg/maps &&
        bpftool prog loadall "$1" /sys/fs/bpf/t14-pkg/progs pinmaps /sys/fs/bpf/t14-pkg/maps' sh "$object" \
        >"$work/load.log" 2>&1; then
        echo "ok:   $name loads with bpftool"
    else
        echo "FAIL: $name does not load: $(cat "$work/load.log")"
        exit 1
    fi
done

# --- installed into a fresh root (fresh_install.sh) -----------------------
# A package for another architecture, a cross build's, installs only on a
# machine of that architecture, where fresh_install.sh runs on its own.
package_arch=$(field Architecture)
if [ "$package_arch" != "$(dpkg --print-architecture)" ]; then
    echo "      not installed into a fresh root: the package is for $package_arch, this machine is $(dpkg --print-architecture);"
    echo "      on an $package_arch machine, after 'cmake --build $build_dir --target package':"
    echo "      tests/package/fresh_install.sh $build_dir/$(basename "$deb")"
    echo "all package checks this machine can make passed"
    exit 0
fi
"$(dirname "$0")/fresh_install.sh" "$deb" || exit $?
echo "all package checks passed"
