#!/bin/bash
# CTest driver of the end-to-end suite:  e2e_ctest.sh host|guest BUILD_DIR [SCRIPT]
#
# Installs the build into a temporary tree laid out as in production
# (<tree>/opt/tessaro/{bin,bpf,runtime}) and runs SCRIPT (e2e.sh unless
# given, a script beside this one taking MODE PREFIX) against it, on the
# host kernel (tc stood in) or in a guest kernel (nothing stood in), the one
# guest/guest.sh chooses.
# Exit status 77 (skip) when root or a needed tool is missing (see
# tests/support/skip.sh).
set -u
mode=${1:?usage: e2e_ctest.sh host|guest BUILD_DIR [SCRIPT]}
build=${2:?usage: e2e_ctest.sh host|guest BUILD_DIR [SCRIPT]}
script=${3:-e2e.sh}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"

if [ "$(id -u)" != 0 ]; then
    skip "the end-to-end suite needs root (namespaces, BPF, XDP)"
fi
for tool in bpftool ip ethtool unshare nsenter mountpoint python3; do
    if ! command -v "$tool" > /dev/null; then
        skip "$tool is not installed"
    fi
done

tree=$(mktemp -d /tmp/tessaro-e2e-install.XXXXXX)
trap 'rm -rf "$tree"' EXIT
prefix=$tree/opt/tessaro
if ! cmake --install "$build" --prefix "$prefix" > "$tree/install.log" 2>&1; then
    echo "FAIL: cmake --install $build --prefix $prefix"
    cat "$tree/install.log"
    exit 1
fi
mkdir -p "$prefix/runtime"

if [ "$mode" = guest ]; then
    "$here/guest/guest_test.sh" -t "${TESSARO_GUEST_LIMIT:-1080}" "$here/$script" guest "$prefix"
else
    "$here/$script" host "$prefix"
fi
