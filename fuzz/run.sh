#!/bin/sh
# Builds the fuzz targets with clang and runs each in turn, the given
# number of seconds (default 60) shared evenly among them:
#   fuzz/run.sh [SECONDS] [TARGET...]
# TARGET is one of payload_fuzz, tc_listing_fuzz, bpftool_listing_fuzz and
# status_writers_fuzz (default: all of them).  Each is seeded with its
# findings (fuzz/findings/<target without _fuzz>/) and:
#   payload_fuzz          the reader's test vectors and fuzz/seeds (every
#                         escape in both spellings, surrogates, raw UTF-8)
#   tc_listing_fuzz       the captured tc listings of both tool releases
#   bpftool_listing_fuzz  the captured bpftool listings of both releases
#                         (tests/status/fixtures/{bookworm,trixie})
# and prints one line for it:
#   == fuzz <target>: <runs> runs in <s> s, <crashes> crashes
# The script fails when any target crashed (or did not run).
# Builds the preset fuzz of CMakePresets.json (build-fuzz/) with the clang
# scripts/fuzz_clang.sh chooses (clang 16 or later with libFuzzer: Debian's
# clang-N and libclang-rt-N-dev), unless CC and CXX name another.
# New corpus entries go to build-fuzz/corpus/<target>; a crash leaves its
# input in build-fuzz/findings/<target>/ (crash-*, timeout-*, oom-*, leak-*;
# slow-unit-* files there are inputs that took long, which on a loaded
# machine says little, and count for nothing).
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- payload_fuzz tc_listing_fuzz bpftool_listing_fuzz status_writers_fuzz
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

share=$((seconds / $#))
[ "$share" -ge 1 ] || share=1
fixtures=$root/tests/status/fixtures
failed=0

# The captured listings of one tool, picked from the fixtures into one
# folder (libFuzzer reads seeds from folders); prints the folder.
tool_seeds() {
    seeds=$build/seeds/$1
    rm -rf "$seeds"
    mkdir -p "$seeds"
    for file in "$fixtures"/*/"$1"-*.json "$fixtures"/*/*/"$1"-*.json; do
        [ -f "$file" ] && cp "$file" "$seeds/$(printf '%s' "${file#"$fixtures"/}" | tr / _)"
    done
    echo "$seeds"
}

# run_target TARGET DICT [SEED_FOLDER...]: one target for its share.
run_target() {
    target=$1
    dict=$2
    shift 2
    name=${target%_fuzz}
    [ -d "$root/fuzz/findings/$name" ] && set -- "$@" "$root/fuzz/findings/$name"
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    log=$build/fuzz-$name.log
    # A crash input written (or written again) after the mark is this run's.
    mark=$build/fuzz-$name.start
    touch "$mark"
    start=$(date +%s)
    status=0
    "$build/fuzz/$target" -max_total_time="$share" -max_len=8192 -timeout=10 -print_final_stats=1 \
        ${dict:+-dict="$dict"} -artifact_prefix="$build/findings/$name/" \
        "$build/corpus/$name" "$@" >"$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - start))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    crashes=$(find "$build/findings/$name" -type f -newer "$mark" \( -name 'crash-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
    echo "== fuzz $target: ${runs:-0} runs in $elapsed s, $crashes crashes"
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        grep -E '^(==[0-9]+==|SUMMARY|[a-z_]+_fuzz: )' "$log" | head -n 20 >&2 || true
        echo "run.sh: $target failed (exit status $status); its log: $log" >&2
        failed=1
    fi
}

for target; do
    case $target in
    payload_fuzz)
        run_target "$target" "$root/fuzz/json.dict" "$root/fuzz/seeds" \
            "$root/tests/json_vectors/vectors/payload" "$root/tests/json_vectors/vectors/state" ;;
    tc_listing_fuzz) run_target "$target" "$root/fuzz/tool_json.dict" "$(tool_seeds tc)" ;;
    bpftool_listing_fuzz) run_target "$target" "$root/fuzz/tool_json.dict" "$(tool_seeds bpftool)" ;;
    status_writers_fuzz) run_target "$target" "" ;;
    *) echo "run.sh: no fuzz target $target" >&2; exit 2 ;;
    esac
done
exit "$failed"
