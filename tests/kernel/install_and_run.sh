#!/bin/bash
# Runs a kernel test script against the installed build:
#
#   install_and_run.sh host|guest BUILD_DIR SCRIPT
#
# Installs BUILD_DIR into a temporary tree laid out as in production
# (<tree>/opt/tessaro/{bin,bpf,runtime}) and runs SCRIPT, a script beside
# this one taking MODE PREFIX (e2e.sh, status_kernel.sh ...), against it:
# on the host kernel (`host PREFIX`: tc stood in where the script says so)
# or in a guest kernel (`guest PREFIX`: nothing stood in), the one
# guest/guest.sh chooses.
# Exit status 77 (skip) when root or a needed tool is missing (see
# tests/support/skip.sh).  A SIGTERM or SIGINT sent to this script alone
# reaches the test too, whose clean-up ends what it started, before the
# install tree goes.
# shellcheck source-path=SCRIPTDIR
set -u
usage="usage: install_and_run.sh host|guest BUILD_DIR SCRIPT"
mode=${1:?$usage}
build=${2:?$usage}
script=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/skip.sh
. "$here/../support/skip.sh"

if [ "$(id -u)" != 0 ]; then
    skip "the kernel tests need root (namespaces, BPF, XDP)"
fi
for tool in bpftool ip ethtool unshare nsenter mountpoint python3; do
    if ! command -v "$tool" > /dev/null; then
        skip "$tool is not installed"
    fi
done

tree=$(mktemp -d /tmp/tessaro-kernel-install.XXXXXX)
child=
trap 'rm -rf "$tree"' EXIT
# stop_child SIGNAL: the test gets SIGNAL, and this script waits for its end.
stop_child() {
    if [ -n "$child" ]; then
        kill "-$1" "$child" 2> /dev/null
        wait "$child"
    fi
}
trap 'stop_child TERM; exit 143' TERM
trap 'stop_child INT; exit 130' INT
prefix=$tree/opt/tessaro
if ! cmake --install "$build" --prefix "$prefix" > "$tree/install.log" 2>&1; then
    echo "FAIL: cmake --install $build --prefix $prefix"
    cat "$tree/install.log"
    exit 1
fi
mkdir -p "$prefix/runtime"

if [ "$mode" = guest ]; then
    "$here/guest/guest_test.sh" -t "${TESSARO_GUEST_LIMIT:-1080}" "$here/$script" guest "$prefix" <&0 &
else
    "$here/$script" host "$prefix" <&0 &
fi
child=$!
wait "$child"
