#!/bin/bash
# check_deb.sh BUILD_DIR [CPACK]
#
# Builds the tessaro-bpf Debian package from BUILD_DIR with cpack, unpacks it
# into a throw-away root with dpkg -x and checks:
#   - control fields: package name, maintainer, the run-time Depends on the
#     packages of tc, bpftool, mount, mountpoint, id, libc and libstdc++;
#   - layout: the engine at /opt/tessaro/bin/tessaro-bpf (executable), the
#     XDP object at /opt/tessaro/bpf/xdp_ingress.o and the egress filters'
#     checksum action at /opt/tessaro/bpf/egress_csum.o (ELFs for the BPF
#     machine), a private /opt/tessaro/runtime, nothing outside /opt/tessaro;
#   - that no launch key and no state file is shipped.
# Exit 77 (skip) when cpack, dpkg-deb or readelf is missing (see
# tests/support/skip.sh).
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
debs=("$work"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
    cat "$work/cpack.log"
    echo "FAIL: expected one .deb, found ${#debs[@]}"
    exit 1
fi
deb=${debs[0]}
ok "built $(basename "$deb")"

# --- control fields -------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tessaro-bpf ] && ok "Package: tessaro-bpf" || fail "Package is '$(field Package)'"
[ -n "$(field Maintainer)" ] && ok "Maintainer: $(field Maintainer)" || fail "no Maintainer field"
[ -n "$(field Description)" ] && ok "Description present" || fail "no Description field"
[ -n "$(field Architecture)" ] && ok "Architecture: $(field Architecture)" || fail "no Architecture field"

depends=$(field Depends)
echo "      Depends: $depends"
# Split the field into package names (alternatives and version limits dropped).
dep_names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/:any//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | sed '/^$/d')
for want in iproute2 bpftool mount util-linux coreutils libc6 libstdc++6; do
    if printf '%s\n' "$dep_names" | grep -qxF -- "$want"; then
        ok "depends on $want"
    else
        fail "Depends lacks $want"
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

outside=$(cd "$root" && find . -mindepth 1 \( -path ./opt -o -path ./opt/tessaro -o -path './opt/tessaro/*' \) -prune -o -print)
[ -z "$outside" ] && ok "nothing installed outside /opt/tessaro" || fail "files outside /opt/tessaro: $outside"

not_root=$(printf '%s\n' "$listing" | awk '$2 != "root/root"')
[ -z "$not_root" ] && ok "every entry is owned by root/root" || fail "entries not owned by root: $not_root"

secrets=$(cd "$root" && find . \( -name '.engine.key' -o -name '*.key' -o -name 'source_ip_engine_state.json' \) -print)
[ -z "$secrets" ] && ok "no key file and no state file shipped" || fail "shipped secrets/state: $secrets"
runtime_content=$(find "$root/opt/tessaro/runtime" -mindepth 1 2>/dev/null)
[ -z "$runtime_content" ] && ok "the runtime directory is empty" || fail "runtime directory not empty: $runtime_content"

if [ "$failures" -ne 0 ]; then
    echo "--- package listing"
    printf '%s\n' "$listing"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
