#!/bin/bash
# Installs, as root on Debian 12, every package the build, the tests, the
# benchmarks and the demo need.  Safe to run again.
set -euo pipefail

packages=(
    build-essential cmake ninja-build g++
    clang llvm lld libclang-rt-14-dev clang-16 libclang-rt-16-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev unicode-data
    bpftool libbpf-dev linux-libc-dev
    iproute2 util-linux kmod ethtool tcpdump python3 user-mode-linux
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
