#!/bin/sh
# Builds the payload fuzzer with clang and runs it for the given number of
# seconds (default 60), seeded with the reader's test vectors and fuzz/seeds
# (string bodies and documents holding every escape in both spellings,
# surrogate pairs, lone surrogates and raw UTF-8).
#   fuzz/run.sh [seconds]
# Builds the preset fuzz of CMakePresets.json (build-fuzz/) with the clang
# scripts/fuzz_clang.sh chooses (clang 16 or later with libFuzzer: Debian's
# clang-N and libclang-rt-N-dev), unless CC and CXX name another.
# New corpus entries go to build-fuzz/corpus; a crash leaves crash-* files
# in build-fuzz/ and makes the script fail.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${CXX:-}" ]; then
    version=$("$root/scripts/fuzz_clang.sh" installed)
    CC=clang-$version
    CXX=clang++-$version
fi
export CC CXX
# cmake and cmake --build read the presets from the current directory.
cd "$root"
configured=$(cmake --preset fuzz -DTESSARO_WERROR="${TESSARO_WERROR:-OFF}")
# The preset's build directory, as CMake reports it.
build=$(printf '%s\n' "$configured" | sed -n 's/^-- Build files have been written to: //p')
[ -d "$build" ] || { echo "run.sh: cmake named no build directory for the preset fuzz" >&2; exit 1; }
cmake --build --preset fuzz
mkdir -p "$build/corpus"
cd "$build"
exec ./fuzz/payload_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -dict="$root/fuzz/json.dict" -print_final_stats=1 \
  corpus "$root/fuzz/seeds" "$root/tests/json_vectors/vectors/payload" "$root/tests/json_vectors/vectors/state"
