#!/bin/bash
# Installs, as root on Debian 12 or 13 for amd64 or arm64, every package the
# build, the tests, the benchmarks, the demo and fuzzing need, and on amd64
# also what the arm64 cross build (the preset arm64) and its arm64 guest
# need.  Safe to run again.
set -euo pipefail

# Installed with --no-install-recommends, so every tool a script or the build
# runs is named here, also the ones a desktop Debian happens to have.
packages=(
    # build: compilers, CMake, pkg-config (finds libbpf), the BPF headers
    build-essential cmake ninja-build g++ pkg-config
    clang llvm bpftool libbpf-dev linux-libc-dev
    # tests, benchmarks and the reader's vectors; the code's format
    libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev unicode-data clang-format
    # the shell scripts' lint (tests/style/shellcheck.sh) and the list of them
    shellcheck git
    # the Debian package: CPack's DEB generator needs file and dpkg-shlibdeps;
    # its test checks it with lintian; the manual pages are compressed with
    # gzip and checked with man
    file dpkg-dev lintian gzip man-db
    # kernel tests and the demo: namespaces, veth, captures
    iproute2 util-linux procps kmod ethtool tcpdump python3
    # the guests they run in: QEMU with Debian's own kernel (fetched into a
    # cache on first use, not installed; the machine's QEMU below) and its
    # initramfs (a static busybox, cpio)
    busybox-static cpio
    # tessaro-status --metrics read by a real Prometheus text parser
    python3-prometheus-client
)
# Unpacked for the tests, never installed: installing it would start and
# enable a service listening on port 9100 of this machine.  The status
# kernel test runs its binary from here, in a namespace of its own.
node_exporter_package=prometheus-node-exporter
node_exporter_dir=/var/cache/tessaro-deps/$node_exporter_package

arch=$(dpkg --print-architecture)
case $arch in
amd64)
    packages+=(
        # QEMU for the amd64 guest; user-mode Linux (Debian has it for amd64
        # only) where QEMU is missing
        qemu-system-x86 user-mode-linux
        # the arm64 cross build: Debian's cross compilers and binutils, and
        # mmdebstrap, which unpacks its arm64 sysroot (scripts/arm64_sysroot.sh);
        # its guest: QEMU for arm64, and debootstrap for the guest's arm64 root
        crossbuild-essential-arm64 mmdebstrap qemu-system-arm debootstrap
    ) ;;
arm64)
    # QEMU for the guest, which boots Debian's arm64 kernel
    packages+=(qemu-system-arm) ;;
*)
    echo "deps.sh: Debian for amd64 or arm64 only; this machine's architecture is $arch" >&2
    exit 1 ;;
esac

if [[ $(id -u) != 0 ]]; then
    echo "deps.sh: run as root (sudo $0)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q </dev/null

# Fuzzing: the newest clang the archive has, with its libFuzzer runtime
# (scripts/fuzz_clang.sh chooses).
fuzz_clang=$("$(dirname "$0")/fuzz_clang.sh" archive)
packages+=("clang-$fuzz_clang" "libclang-rt-$fuzz_clang-dev")

missing=()
for package in "${packages[@]}" "$node_exporter_package"; do
    candidate=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
    if [[ -z $candidate || $candidate == "(none)" ]]; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    echo "deps.sh: not in the package archive: ${missing[*]}" >&2
    exit 1
fi
apt-get install -y -q --no-install-recommends "${packages[@]}" </dev/null

# The node exporter: fetched and unpacked again when the archive has
# another version than the one unpacked.
candidate=$(apt-cache policy "$node_exporter_package" | sed -n 's/^ *Candidate: //p')
if [[ $(cat "$node_exporter_dir/version" 2>/dev/null) != "$candidate" ]]; then
    download=$(mktemp -d)
    trap 'rm -rf "$download"' EXIT
    # apt's download user must be able to write there.
    chown _apt "$download" 2>/dev/null || true
    (cd "$download" && apt-get download -q "$node_exporter_package=$candidate" </dev/null)
    rm -rf "$node_exporter_dir"
    mkdir -p "$node_exporter_dir"
    dpkg-deb -x "$download"/"$node_exporter_package"_*.deb "$node_exporter_dir"
    printf '%s\n' "$candidate" >"$node_exporter_dir/version"
    echo "deps.sh: $node_exporter_package $candidate unpacked in $node_exporter_dir (not installed)"
fi
