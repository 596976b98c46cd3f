#!/bin/bash
# Runs the engine once the way its parent service would, but in a sandbox:
# a private mount and network namespace in which tmpfs covers /opt,
# /sys/class and /sys/fs/bpf, the engine is installed at a path below /opt
# (so its runtime directory is private), and the tools it runs by name are
# recording stand-ins (stand_in.sh) first and alone on PATH.
#
#   sandbox.sh ENGINE CASE_DIR OUT_DIR
#
# ENGINE is the built program to install and run: the engine, or another
# program of the package (tessaro-status) run the way an operator would.
# CASE_DIR may hold:
#   args          the engine's arguments, each ended by a NUL byte
#   env           its whole environment, KEY=VALUE entries ended by NUL bytes
#                 (PATH is set to the stand-ins unless given)
#   stdin         standard input (default: /dev/null)
#   exe           where the engine is installed (default /opt/tessaro/bin/tessaro-bpf)
#   root/         files copied into the sandbox; only root/opt, root/sys/class/net
#                 and root/sys/fs/bpf are taken (interfaces, key file, state file,
#                 XDP object, pins)
#   setup         bash run inside the sandbox before the engine, for what plain
#                 files cannot express (symlinks, directories in odd places)
#   behaviour     how the stand-ins behave (see stand_in.sh)
#   missing_tools names of stand-ins to leave out, one a line
#   memory_limit  the engine's address-space limit in KiB (ulimit -v)
#   streams       how standard input and output reach the engine: "files"
#                 (the default); "unread_output" (standard output is a pipe
#                 whose reader has gone); "nonblocking" (both are pipes in
#                 non-blocking mode, fed and drained only after a pause)
#   umask         the engine's file creation mask (default: the sandbox's)
#   collect       absolute paths in the sandbox to bring back, one a line
#   second/       a second run, started while the first is under way (with
#                 streams "files" only): its args, env, stdin and exe as
#                 above, and program (the path of the built program to
#                 install at exe; none: exe is the first run's program).  It
#                 starts when a stand-in of the first run calls
#                 "$work/start_second" (start_second.sh) from a behaviour
#                 rule's shell.  Both runs share the stand-ins and their log.
#
# OUT_DIR receives stdout, stderr, status, calls, state (when the state file
# is a regular file afterwards), bpffs (a listing of /sys/fs/bpf),
# runtime_before and runtime_after (listings of the runtime directory), and
# for the paths in collect: collected/<n>, a copy of the n-th (from 1) when
# it is a regular file, and collected_dirs, every entry of their
# directories with its mode and find's type letter ("/opt/m/a.prom 644 f");
# for a second run that started, second/stdout, second/stderr and
# second/status.
#
# Exit status: 0 when the engine ran (whatever its own status), 77 when the
# sandbox cannot be had here (not root, no unshare; a failure instead with
# TESSARO_REQUIRE_ALL=1, see tests/support/skip.sh), anything else when the
# sandbox itself failed.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
    if [[ $# -ne 3 ]]; then
        echo "usage: sandbox.sh ENGINE CASE_DIR OUT_DIR" >&2
        exit 2
    fi
    . "$(dirname "$0")/../support/skip.sh"
    if [[ $(id -u) != 0 ]]; then
        skip "the black-box sandbox needs root" >&2
    fi
    if ! unshare -m -n --propagation private true 2>/dev/null; then
        skip "unshare -m -n is not permitted here" >&2
    fi
    for dir in /opt /sys/class /sys/fs/bpf; do
        if [[ ! -d $dir ]]; then
            skip "$dir is missing, nothing to cover in the sandbox" >&2
        fi
    done
    exec unshare -m -n --propagation private "$0" --inside "$@"
fi
shift

engine=$(realpath "$1")
case_dir=$(realpath "$2")
out=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

# Everything below lives in this namespace only; the mounts vanish with it.
# The work directory is on the host's /tmp and goes on every exit.
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-sandbox.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tmpfs mounts below hide whatever lies under /opt, /sys/class and
# /sys/fs/bpf, so nothing the sandbox reads afterwards may live there.
for path in "$case_dir" "$out" "$work"; do
    case $path/ in
    /opt/* | /sys/*)
        echo "sandbox: $path lies below a directory the sandbox covers" >&2
        exit 3
        ;;
    esac
done
cp "$engine" "$work/tessaro-bpf"
second=
if [[ -d $case_dir/second ]]; then
    second=$case_dir/second
    [[ -f $second/program ]] && cp "$(<"$second/program")" "$work/second-program"
fi
IFS= read -r -d '' stand_in <"$here/stand_in.sh" || true

mount -t tmpfs -o mode=0755 tessaro-opt /opt
mount -t tmpfs -o mode=0755 tessaro-class /sys/class
mount -t tmpfs -o mode=0755 tessaro-bpffs /sys/fs/bpf
mkdir /sys/class/net

exe=/opt/tessaro/bin/tessaro-bpf
[[ -f $case_dir/exe ]] && exe=$(<"$case_dir/exe")
[[ $exe == /opt/* ]] || { echo "sandbox: exe must lie below /opt: $exe" >&2; exit 3; }
bin_dir=${exe%/*}
runtime=${bin_dir%/*}/runtime
mkdir -p "$bin_dir"
cp "$work/tessaro-bpf" "$exe"
if [[ -n $second ]]; then
    second_exe=$(<"$second/exe")
    [[ $second_exe == /opt/* ]] || { echo "sandbox: second/exe must lie below /opt: $second_exe" >&2; exit 3; }
    if [[ -f $work/second-program ]]; then
        mkdir -p "${second_exe%/*}"
        cp "$work/second-program" "$second_exe"
    fi
    cp "$here/start_second.sh" "$work/start_second"
    echo "$runtime" >"$work/runtime_path"
fi

for part in opt sys/class/net sys/fs/bpf; do
    if [[ -d $case_dir/root/$part ]]; then
        cp -a "$case_dir/root/$part/." "/$part/"
    fi
done

mkdir "$work/bin"
missing=()
[[ -f $case_dir/missing_tools ]] && mapfile -t missing <"$case_dir/missing_tools"
for tool in tc bpftool mountpoint mount id; do
    [[ " ${missing[*]} " == *" $tool "* ]] || printf '%s' "$stand_in" >"$work/bin/$tool"
done
chmod +x "$work"/bin/* 2>/dev/null || true
[[ -f $case_dir/behaviour ]] && cp "$case_dir/behaviour" "$work/behaviour"

if [[ -f $case_dir/setup ]]; then
    (cd "$work" && RUNTIME=$runtime EXE=$exe bash -e "$case_dir/setup")
fi

# read_run DIR: the arguments, environment (PATH set to the stand-ins unless
# given) and input of the run DIR describes.
read_run() {
    args=()
    [[ -f $1/args ]] && mapfile -d '' -t args <"$1/args"
    env=()
    [[ -f $1/env ]] && mapfile -d '' -t env <"$1/env"
    local entry has_path=
    for entry in "${env[@]}"; do
        [[ $entry == PATH=* ]] && has_path=1
    done
    [[ -n $has_path ]] || env+=("PATH=$work/bin")
    input=/dev/null
    [[ -f $1/stdin ]] && input=$1/stdin
    return 0
}
read_run "$case_dir"

list_runtime() {
    if [[ -d $runtime ]]; then
        (cd "$runtime" && LC_ALL=C ls -A1)
    fi
}
list_runtime >"$out/runtime_before"

memory_limit=
[[ -f $case_dir/memory_limit ]] && memory_limit=$(<"$case_dir/memory_limit")
streams=files
[[ -f $case_dir/streams ]] && streams=$(<"$case_dir/streams")
if [[ -n $second && $streams != files ]]; then
    echo "sandbox: a second run goes with streams 'files' only" >&2
    exit 3
fi

umask_value=
[[ -f $case_dir/umask ]] && umask_value=$(<"$case_dir/umask")

run_engine() {
    cd "$work"
    [[ -z $memory_limit ]] || ulimit -v "$memory_limit"
    [[ -z $umask_value ]] || umask "$umask_value"
    exec env -i "${env[@]}" "$exe" "${args[@]}"
}

status=0
case $streams in
files)
    if [[ -z $second ]]; then
        (run_engine) <"$input" >"$out/stdout" 2>"$out/stderr" || status=$?
    else
        # The first run goes on in the background until it ends or a
        # stand-in of it lets the second run in.
        { (run_engine) <"$input" >"$out/stdout" 2>"$out/stderr"; echo $? >"$work/first_status"; } &
        until [[ -e $work/first_status || -e $work/second_go ]]; do
            sleep 0.01
        done
        if [[ -e $work/second_go ]]; then
            read_run "$second"
            exe=$second_exe
            mkdir "$out/second"
            (run_engine) <"$input" >"$out/second/stdout" 2>"$out/second/stderr" &
            second_pid=$!
            echo "$second_pid" >"$work/second_pid"
            second_status=0
            wait "$second_pid" || second_status=$?
            echo "$second_status" >"$out/second/status"
        fi
        wait
        status=$(<"$work/first_status")
    fi
    ;;
unread_output)
    # A FIFO opened for reading and writing, then for writing alone, then
    # closed for reading: the write end is left with no reader.
    mkfifo "$work/report"
    # shellcheck disable=SC2094 # one FIFO opened twice on purpose, no pipeline
    exec {reader}<>"$work/report" {writer}>"$work/report" {reader}<&-
    (run_engine) <"$input" 1>&"$writer" 2>"$out/stderr" || status=$?
    exec {writer}>&-
    : >"$out/stdout"
    ;;
nonblocking)
    # The engine's ends of both pipes are switched to non-blocking mode
    # before it starts; input arrives only after a pause and output is
    # taken only after a longer one, so its first read and its writes
    # beyond the pipe's buffer find nothing to do at once.
    set +e
    { sleep 0.3; cat "$input"; } |
        (perl -MFcntl -e 'for my $fh (*STDIN, *STDOUT) {
                              my $flags = fcntl($fh, F_GETFL, 0) or die "F_GETFL: $!";
                              fcntl($fh, F_SETFL, $flags | O_NONBLOCK) or die "F_SETFL: $!";
                          }' && run_engine) 2>"$out/stderr" |
        { sleep 1; cat >"$out/stdout"; }
    status=${PIPESTATUS[1]}
    set -e
    ;;
*)
    echo "sandbox: unknown streams '$streams'" >&2
    exit 3
    ;;
esac
echo "$status" >"$out/status"

: >"$out/calls"
[[ -f $work/calls ]] && cp "$work/calls" "$out/calls"
if [[ -f $runtime/source_ip_engine_state.json && ! -L $runtime/source_ip_engine_state.json ]]; then
    cp "$runtime/source_ip_engine_state.json" "$out/state"
fi
list_runtime >"$out/runtime_after"
if [[ -f $case_dir/collect ]]; then
    mkdir "$out/collected"
    n=0
    while IFS= read -r path; do
        n=$((n + 1))
        if [[ -f $path && ! -L $path ]]; then cp "$path" "$out/collected/$n"; fi
        if [[ -d ${path%/*} ]]; then find "${path%/*}" -mindepth 1 -maxdepth 1 -printf '%p %m %y\n'; fi
    done <"$case_dir/collect" | LC_ALL=C sort -u >"$out/collected_dirs"
fi
# Directories end in "/", symbolic links show their target.
(cd /sys/fs/bpf && find . -mindepth 1 \( -type l -printf '%P -> %l\n' \) -o \( -type d -printf '%P/\n' \) \
    -o -printf '%P\n' | LC_ALL=C sort) >"$out/bpffs"
