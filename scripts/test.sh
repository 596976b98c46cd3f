#!/bin/bash
# Builds the engine and runs every test, the way CI does:
#
#   sudo ./scripts/test.sh             install packages, then build and test
#                                      build/release and build/sanitize
#   ./scripts/test.sh --no-deps        the same without installing packages
#   ./scripts/test.sh [--no-deps] DIR  build and test one build directory only
#                                      (DIR's name decides: *sanitize* builds with
#                                      ASan and UBSan, anything else a release)
#
# Tests that need root or BPF rights report SKIPPED when run without them;
# with TESSARO_REQUIRE_ALL=1 (CI) they fail instead, as does a missing
# clang++-16 for the fuzzing run.  The number of skipped tests of each build
# directory is printed after its run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=1
if [[ ${1:-} == --no-deps ]]; then
    deps=
    shift
fi
dirs=("$@")
((${#dirs[@]})) || dirs=("$root/build/release" "$root/build/sanitize")

if [[ -n $deps ]]; then
    "$root/scripts/deps.sh"
fi

jobs=$(nproc)
failed=()
summary=()
for dir in "${dirs[@]}"; do
    options=(-DCMAKE_BUILD_TYPE=Release -DTESSARO_SANITIZE=OFF)
    if [[ $(basename "$dir") == *sanitize* ]]; then
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=ON)
    fi
    echo "== configure and build $dir (${options[*]})"
    cmake -S "$root" -B "$dir" -G Ninja "${options[@]}"
    cmake --build "$dir" -j "$jobs"
    echo "== test $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" </dev/null | tee "$dir/ctest.log" ||
        failed+=("$dir")
    skipped=$(sed -n 's/^.* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*$/\1/p' "$dir/ctest.log")
    count=$(printf '%s' "$skipped" | grep -c . || true)
    echo "== $count test(s) skipped in $dir"
    [[ -z $skipped ]] || sed 's/^/     /' <<<"$skipped"
    summary+=("$dir: $count skipped")
done
# A short fuzzing run of the payload and state readers (the full build runs
# only; fuzz/run.sh takes longer runs by hand).
if ((!${#@})); then
    if command -v clang++-16 >/dev/null; then
        echo "== fuzz the payload and state readers for ${TESSARO_FUZZ_SECONDS:-60} s"
        "$root/fuzz/run.sh" "${TESSARO_FUZZ_SECONDS:-60}" </dev/null || failed+=("fuzz")
    elif [[ ${TESSARO_REQUIRE_ALL:-} == 1 ]]; then
        echo "== fuzzing cannot run: clang++-16 is not installed (TESSARO_REQUIRE_ALL=1)" >&2
        failed+=("fuzz")
    else
        echo "== fuzzing skipped: clang++-16 is not installed"
    fi
fi
printf -v skips '%s, ' "${summary[@]}"
skips=${skips%, }
if ((${#failed[@]})); then
    echo "== tests failed in: ${failed[*]} ($skips)" >&2
    exit 1
fi
echo "== all tests passed in: ${dirs[*]} ($skips)"
