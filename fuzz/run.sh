#!/bin/sh
# Builds the payload fuzzer with clang and runs it for the given number of
# seconds (default 60), seeded with the reader's test vectors and fuzz/seeds
# (string bodies and documents holding every escape in both spellings,
# surrogate pairs, lone surrogates and raw UTF-8).
#   fuzz/run.sh [seconds]
# Builds with the clang scripts/fuzz_clang.sh chooses (clang 16 or later
# with libFuzzer: Debian's clang-N and libclang-rt-N-dev), unless CC and CXX
# name another.
# New corpus entries go to build-fuzz/corpus; a crash leaves crash-* files
# in build-fuzz/ and makes the script fail.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
if [ -z "${CXX:-}" ]; then
    version=$("$root/scripts/fuzz_clang.sh" installed)
    CC=clang-$version
    CXX=clang++-$version
fi
export CC CXX
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARO_FUZZ=ON -DTESSARO_BENCHMARKS=OFF -DTESSARO_WERROR="${TESSARO_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target payload_fuzz
mkdir -p "$build/corpus"
cd "$build"
exec ./fuzz/payload_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -dict="$root/fuzz/json.dict" -print_final_stats=1 \
  corpus "$root/fuzz/seeds" "$root/tests/json_vectors/vectors/payload" "$root/tests/json_vectors/vectors/state"
