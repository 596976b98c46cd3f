#!/bin/bash
# Builds the engine and runs every test, the way CI does:
#
#   sudo ./scripts/test.sh                  install packages, then build and
#                                           test the presets release and
#                                           sanitize (CMakePresets.json), run
#                                           the guest tests on the other
#                                           kernels of the matrix, on an amd64
#                                           machine the arm64 build (preset
#                                           arm64) and its tests, and fuzz for
#                                           a minute
#   ./scripts/test.sh --no-deps             the same without installing packages
#   ./scripts/test.sh [--no-deps] PRESET... build and test these presets only
#                                           (those with a test preset, such as
#                                           release, sanitize or arm64)
#
# Tests that need root or BPF rights report SKIPPED when run without them;
# with TESSARO_REQUIRE_ALL=1 (CI) they fail instead, as does a missing
# clang for the fuzzing run (scripts/fuzz_clang.sh) or a kernel of the
# matrix that cannot be fetched.  TESSARO_WERROR=ON (CI) builds with
# -Werror.  The number of skipped tests of each build is printed after its
# run, with the build's directory.
#
# The guest tests run in the QEMU guest on the kernel of the host's own
# Debian release (or of TESSARO_VM_SUITE, when exported) in every build; the
# full run also runs them in the release build on the kernel of every other
# release of TESSARO_KERNEL_MATRIX (below; "" for none), unless
# TESSARO_GUEST=uml (that guest runs its own kernel only).  Each run of the
# guest tests ends with one line: the kernel, its release and package
# version, and the preset:
#   == guest kernel 6.1.0-58-amd64 (bookworm 6.1.158-1) in release: 5 passed, 0 failed
# The arm64 build (cross-built from amd64) runs its guest tests in an arm64
# guest on Debian's arm64 kernel of the same release, and then, in one more
# arm64 guest, its tests of label target (unit, reader vectors, BPF) and
# the installation of its package, each with its line:
#   == guest kernel 6.1.0-61-arm64 (bookworm 6.1.197-1, arm64) in arm64: 5 passed, 0 failed
#   == arm64 tests (label target) in the guest, kernel 6.1.0-61-arm64 (...): 239 passed, 0 failed
# A missing cross compiler, sysroot, arm64 kernel or userland fails the run
# under TESSARO_REQUIRE_ALL=1.
# Every stage ends with its wall time, and the summary repeats them:
#   == time: test build/release: 412 s
set -euo pipefail

# Debian releases whose kernels the guest tests prove: 5.10, 6.1 and 6.12.
kernel_matrix=${TESSARO_KERNEL_MATRIX-bullseye bookworm trixie}

root=$(cd "$(dirname "$0")/.." && pwd)
guest=$root/tests/kernel/guest/guest.sh
deps=1
if [[ ${1:-} == --no-deps ]]; then
    deps=
    shift
fi
presets=("$@")
((${#presets[@]})) || presets=(release sanitize)
# cmake, cmake --build and ctest read the presets from the current directory.
cd "$root"
# shellcheck source=checkout_owner.sh
. "$root/scripts/checkout_owner.sh"
# Run with sudo, the build trees go back to the checkout's owner at the end.
dirs=()
trap 'give_to_checkout_owner "$root" "${dirs[@]}" "$root/build-fuzz"' EXIT

# stage_done NAME: the wall time since the last stage ended (or the start),
# printed and kept for the summary.
times=()
stage_start=$SECONDS
stage_done() {
    times+=("== time: $1: $((SECONDS - stage_start)) s")
    echo "${times[-1]}"
    stage_start=$SECONDS
}

if [[ -n $deps ]]; then
    "$root/scripts/deps.sh"
    stage_done "packages"
fi

# guest_summary LOG KERNEL BUILD: the line that counts the guest tests'
# outcomes in the ctest output LOG (ctest shows a passing test's output
# only on request).
guest_summary() {
    awk -v kernel="$2" -v build="$3" '
        /Test +#[0-9]+: [^ ]*_guest / { if (/ Passed /) p++; else if (/\*\*\*Skipped/) s++; else f++ }
        END { printf "== guest kernel %s in %s: %d passed, %d failed%s\n",
                     kernel, build, p, f, s ? sprintf(", %d skipped", s) : "" }' "$1"
}

# guest_kernel SUITE: prints the kernel the guest tests run on with
# TESSARO_VM_SUITE=SUITE ("" for the host release's) and where it comes
# from, or the reason there is none.
guest_kernel() {
    TESSARO_VM_SUITE=$1 "$guest" --kernel
}

# The release whose kernel the main runs' guest tests use: ctest passes an
# exported TESSARO_VM_SUITE on to them.
main_suite=${TESSARO_VM_SUITE:-}

jobs=$(nproc)
failed=()
summary=()
guest_lines=()

# build_and_test BUILD: configures and builds the preset BUILD and runs its
# test preset; sets dir to its build directory.  The arm64 preset's tests
# on this machine are its guest tests, in an arm64 guest, and its package;
# the rest of its tests (label target) then run inside an arm64 guest too,
# and its package is installed there.
build_and_test() {
    local build=$1 werror configured skipped count kernel guest_arch=()
    [[ $build != arm64 ]] || guest_arch=(TESSARO_GUEST_ARCH=arm64)
    werror="-DTESSARO_WERROR=${TESSARO_WERROR:-OFF}"
    echo "== configure and build preset $build ($werror)"
    configured=$(cmake --preset "$build" "$werror") || { failed+=("configure $build"); return; }
    printf '%s\n' "$configured"
    # The preset's build directory, as CMake reports it.
    dir=$(sed -n 's/^-- Build files have been written to: //p' <<<"$configured")
    [[ -d $dir ]] || { echo "test.sh: cmake named no build directory for the preset $build" >&2; exit 1; }
    dirs+=("$dir")
    cmake --build --preset "$build" -j "$jobs" || { failed+=("build $dir"); return; }
    stage_done "build $dir"
    echo "== test $dir"
    env "${guest_arch[@]}" ctest --preset "$build" -j "$jobs" </dev/null | tee "$dir/ctest.log" ||
        failed+=("$dir")
    skipped=$(sed -n 's/^.* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*$/\1/p' "$dir/ctest.log")
    count=$(printf '%s' "$skipped" | grep -c . || true)
    echo "== $count test(s) skipped in $dir"
    # shellcheck disable=SC2001 # sed indents every line of the list, which ${//} cannot
    [[ -z $skipped ]] || sed 's/^/     /' <<<"$skipped"
    summary+=("$dir: $count skipped")
    stage_done "test $dir"
    if kernel=$(env "${guest_arch[@]}" TESSARO_VM_SUITE="$main_suite" "$guest" --kernel); then
        guest_lines+=("$(guest_summary "$dir/ctest.log" "$kernel" "$build")")
    else
        guest_lines+=("== guest kernel${guest_arch:+ (arm64)}: none ($kernel)")
        [[ -z ${guest_arch[*]} || ${TESSARO_REQUIRE_ALL:-} != 1 ]] || failed+=("arm64 guest")
    fi
    echo "${guest_lines[-1]}"
    [[ $build != arm64 ]] || target_tests_in_guest "$dir" "$kernel"
}

# target_tests_in_guest DIR KERNEL: the tests of the arm64 build DIR that
# run on an arm64 machine (label target), and its package installed with
# dpkg, inside an arm64 guest (KERNEL, as guest.sh --kernel names it).
target_tests_in_guest() {
    local dir=$1 kernel=$2 log=$1/ctest-target.log debs
    echo "== the tests of $dir that run on arm64 (label target), and its package, in an arm64 guest"
    if ! cmake --build --preset arm64 --target package -j "$jobs" >"$dir/package.log" 2>&1; then
        cat "$dir/package.log"
        failed+=("package $dir")
        return
    fi
    debs=("$dir"/tessaro-bpf_*_arm64.deb)
    local rc=0
    TESSARO_GUEST_ARCH=arm64 TESSARO_VM_SUITE=$main_suite "$guest" -t 1800 -c "
        cd '$root' || exit 1
        ctest --test-dir '$dir' -L target -j 2 --output-on-failure --no-tests=error
        tests=\$?
        echo '== install the arm64 package in the guest'
        tests/package/fresh_install.sh '${debs[0]}' || exit
        exit \$tests" </dev/null 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
    guest_lines+=("$(awk -v kernel="$kernel" '
        / tests passed, [0-9]+ tests failed out of [0-9]+/ { failed = $4; total = $NF }
        END { printf "== arm64 tests (label target) in the guest, kernel %s: %d passed, %d failed\n",
                     kernel, total - failed, failed }' "$log")")
    echo "${guest_lines[-1]}"
    ((rc == 0)) || failed+=("arm64 tests in the guest (exit $rc)")
    stage_done "arm64 tests in the guest"
}

for build in "${presets[@]}"; do
    build_and_test "$build"
done

# The other kernels of the matrix, in the release build (the full run only).
if ((!${#@})) && [[ ${TESSARO_GUEST:-} == uml ]]; then
    guest_lines+=("== kernel matrix: not run (TESSARO_GUEST=uml runs the user-mode Linux kernel only)")
    echo "${guest_lines[-1]}"
elif ((!${#@})); then
    [[ -n $main_suite ]] || main_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    release=${presets[0]}
    release_dir=${dirs[0]}
    for suite in $kernel_matrix; do
        [[ $suite != "$main_suite" ]] || continue
        echo "== guest tests on the kernel of $suite"
        if ! kernel=$(guest_kernel "$suite"); then
            line="== guest kernel of $suite: cannot be had ($kernel)"
            guest_lines+=("$line")
            if [[ ${TESSARO_REQUIRE_ALL:-} == 1 ]]; then
                echo "$line (TESSARO_REQUIRE_ALL=1)" >&2
                failed+=("guest kernel of $suite")
            else
                echo "$line: its guest tests are skipped"
            fi
            continue
        fi
        log=$release_dir/ctest-$suite.log
        TESSARO_VM_SUITE=$suite ctest --preset "$release" -L guest </dev/null |
            tee "$log" || failed+=("guest kernel $kernel")
        guest_lines+=("$(guest_summary "$log" "$kernel" "$release")")
        echo "${guest_lines[-1]}"
        stage_done "guest tests on the kernel of $suite"
    done
fi

# The arm64 build, on an amd64 machine (the full run only; an arm64
# machine's own builds above are arm64's already).
if ((!${#@})) && [[ $(dpkg --print-architecture) == amd64 ]]; then
    build_and_test arm64
fi

# A short fuzzing run of every fuzz target, TESSARO_FUZZ_SECONDS shared
# among them (the full run only; fuzz/run.sh takes longer runs by hand).
if ((!${#@})); then
    if fuzz_clang=$("$root/scripts/fuzz_clang.sh" installed 2>&1); then
        echo "== fuzz every target for ${TESSARO_FUZZ_SECONDS:-60} s in all (clang $fuzz_clang)"
        "$root/fuzz/run.sh" "${TESSARO_FUZZ_SECONDS:-60}" </dev/null || failed+=("fuzz")
        stage_done "fuzz"
    elif [[ ${TESSARO_REQUIRE_ALL:-} == 1 ]]; then
        echo "== fuzzing cannot run: $fuzz_clang (TESSARO_REQUIRE_ALL=1)" >&2
        failed+=("fuzz")
    else
        echo "== fuzzing skipped: $fuzz_clang"
    fi
fi
printf '%s\n' "${guest_lines[@]}" "${times[@]}"
echo "== time: all: $SECONDS s"
printf -v skips '%s, ' "${summary[@]}"
skips=${skips%, }
if ((${#failed[@]})); then
    echo "== tests failed in: ${failed[*]} ($skips)" >&2
    exit 1
fi
echo "== all tests passed in: ${dirs[*]} ($skips)"
