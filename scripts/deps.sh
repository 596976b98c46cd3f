#!/bin/bash
# Installs, as root on Debian 12, every package the build, the tests, the
# benchmarks and the demo need.  Safe to run again.
set -euo pipefail

# Installed with --no-install-recommends, so every tool a script or the build
# runs is named here, also the ones a desktop Debian happens to have.
packages=(
    # build: compilers, CMake, pkg-config (finds libbpf), the BPF headers
    build-essential cmake ninja-build g++ pkg-config
    clang llvm lld libclang-rt-14-dev clang-16 libclang-rt-16-dev
    bpftool libbpf-dev linux-libc-dev
    # tests, benchmarks and the reader's vectors
    libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev unicode-data
    # the Debian package: CPack's DEB generator needs file and dpkg-shlibdeps;
    # its test checks it with lintian; the manual pages are compressed with
    # gzip and checked with man
    file dpkg-dev lintian gzip man-db
    # kernel tests and the demo: namespaces, veth, captures
    iproute2 util-linux procps kmod ethtool tcpdump python3
    # the guests they run in: QEMU with Debian's own kernel (fetched into a
    # cache on first use, not installed), its initramfs (a static busybox,
    # cpio); user-mode Linux where QEMU is missing
    qemu-system-x86 busybox-static cpio user-mode-linux
)

if [[ $(id -u) != 0 ]]; then
    echo "deps.sh: run as root (sudo $0)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q </dev/null

missing=()
for package in "${packages[@]}"; do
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
