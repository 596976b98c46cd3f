#!/bin/bash
# The one place that chooses the clang the fuzzing build uses.  libFuzzer
# and the engine's std::expected need clang 16 or later; the releases'
# default clang (14 on Debian 12, 19 on Debian 13) is not always enough, so
# the newest versioned clang is taken:
#
#   fuzz_clang.sh archive     the newest N >= 16 for which the package
#                             archive has both clang-N and libclang-rt-N-dev
#                             (what scripts/deps.sh installs)
#   fuzz_clang.sh installed   the newest N >= 16 whose clang++-N is installed
#                             with its libFuzzer runtime (what fuzz/run.sh
#                             and scripts/test.sh build with)
#
# Prints N, or exits 1 with the reason on standard error.
set -euo pipefail
minimum=16

# Versions that satisfy the test given as arguments, newest first.
newest() {
    local n
    for n in $(versions | sort -rn); do
        ((n >= minimum)) || continue
        if "$@" "$n"; then
            echo "$n"
            return 0
        fi
    done
    return 1
}

in_archive() {
    local package candidate
    for package in "clang-$1" "libclang-rt-$1-dev"; do
        candidate=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p')
        [[ -n $candidate && $candidate != "(none)" ]] || return 1
    done
}

# A clang++-N counts when it links a fuzz target: libFuzzer's runtime is a
# package of its own.
installed() {
    command -v "clang++-$1" >/dev/null &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        "clang++-$1" -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null
}

case ${1:-} in
archive)
    versions() { apt-cache pkgnames clang- 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p'; }
    newest in_archive ||
        { echo "fuzz_clang.sh: the package archive has no clang-N with libclang-rt-N-dev for N >= $minimum" >&2; exit 1; }
    ;;
installed)
    versions() { compgen -c clang++- | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -u; }
    newest installed ||
        { echo "fuzz_clang.sh: no clang++-N (N >= $minimum) with libFuzzer installed (scripts/deps.sh installs one)" >&2; exit 1; }
    ;;
*)
    echo "usage: fuzz_clang.sh archive|installed" >&2
    exit 2
    ;;
esac
