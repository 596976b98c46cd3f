# What the two guest runners share (uml/run-in-uml.sh and vm/run-in-vm.sh):
# their common options, the test command and how a run's outcome is handed
# back, so that a test gets the same from either.  Sourced by both, which
# set `prog` first.  The guest writes the test's output
# to $W/out/{stdout,stderr,rc}, its boot log to $W/out/guest.log and module
# failures to $W/out/modules.log; the kernel's console goes to
# $W/console.log.
# shellcheck shell=bash
# shellcheck disable=SC2034  # the options' and the run's variables are the runners' to read
# shellcheck disable=SC2154  # prog, sample_mem and the like are the runners' own

die() { echo "$prog: $*" >&2; exit 125; }

# The line of the guest's log that says the test is starting (run_test in
# guest_inside.sh): without it, the guest did not boot.
test_started_line='stage2: modules loaded, running test'

# usage: the runner's own leading comment.
usage() { sed -n '2,/^$/{s/^# \{0,1\}//;p}' "$0"; }

# runner_defaults: the common options' defaults.
runner_defaults() {
    timeout_s=300
    mem=1024M
    mods_set=0
    mods=""
    artifacts=""
    verbose=0
    stats=0
    keep=0
    cmd=""
    envs=()
}

# common_option ARGS...: takes the option at $1 when both runners know it,
# and sets `took` to the number of words it used.  Returns 1 at the first
# word that is no option (the script: took=0) and at "--" (took=1).
common_option() {
    took=2
    case $1 in
        -t|--timeout) timeout_s=${2:?} ;;
        -m|--mem) mem=${2:?} ;;
        -l|--load) mods_set=1; mods="${mods:+$mods,}$2" ;;
        -a|--artifacts) artifacts=${2:?} ;;
        -e|--env)
            [[ ${2:-} == [A-Za-z_]*=* ]] || die "--env wants NAME=VALUE, got '${2:-}'"
            envs+=("$2") ;;
        -c) cmd=${2:?} ;;
        -v|--verbose) verbose=1; took=1 ;;
        -s|--stats) stats=1; took=1 ;;
        --keep) keep=1; took=1 ;;
        -h|--help) usage; exit 0 ;;
        --) took=1; return 1 ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) took=0; return 1 ;;
    esac
}

# check_common SCRIPT_ARGS...: with no -c, the first word is the script and
# the rest its arguments (kept in `script` and `script_args`); checks the
# time limit and the artifacts path, and sets inner_t, the test's own
# limit.
check_common() {
    if [ -z "$cmd" ]; then
        [ $# -ge 1 ] || { usage >&2; exit 125; }
        script=$1
        shift
        script_args=("$@")
        { [ -f "$script" ] && [ -r "$script" ]; } || die "no readable script '$script'"
    fi
    { [[ $timeout_s =~ ^[0-9]+$ ]] && [ "$timeout_s" -ge 10 ]; } || die "--timeout wants an integer >= 10"
    # It becomes a mount option.
    [[ $artifacts != *[,[:space:]]* ]] || die "path '$artifacts' must not contain commas or spaces"
    if [ -n "$artifacts" ]; then
        mkdir -p "$artifacts"
        artifacts=$(cd "$artifacts" && pwd)
    fi
    inner_t=$((timeout_s - 20))
    [ $inner_t -ge $((timeout_s / 2)) ] || inner_t=$((timeout_s / 2))
}

# need_root: a guest runs the host tree as root.
need_root() {
    [ "$(id -u)" = 0 ] || die "must run as root (the guest runs the host tree as root)"
}

# test_command GUEST_DIR: sets RUN, the test as the guest starts it.  The
# guest sees the host tree, so a script runs from its own path ($0 and files
# next to it work as on the host); -c commands go into $W/test, which the
# guest sees as GUEST_DIR/test.
test_command() {
    if [ -n "$cmd" ]; then
        printf '#!/bin/bash\n%s\n' "$cmd" > "$W/test"
        chmod 755 "$W/test"
        RUN=("$1/test")
        return
    fi
    script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
    if [ -x "$script" ] && [ "$(head -c2 "$script")" = '#!' ]; then
        RUN=("$script" "${script_args[@]}")
    else
        RUN=(bash "$script" "${script_args[@]}")
    fi
}

# hand_back OUTER_RC PANICKED [LABEL FILE]...: prints the test's output
# (and $stats_line, when set) and exits with its status; without one, says
# why on stderr: "guest did not boot ..." when the guest never got as far as
# starting the test (stage 2 logs that line first), else what ended it; then
# prints each LABEL's FILE tail, the guest log's and the console's, and exits
# with 124 (time limit) or 125.
hand_back() {
    local outer_rc=$1 panicked=$2 rc="" code=125 why
    shift 2
    [ -f "$W/out/stdout" ] && cat "$W/out/stdout"
    [ -f "$W/out/stderr" ] && cat "$W/out/stderr" >&2
    if [ -s "$W/out/modules.log" ]; then
        sed "s/^/$prog: warning: /" "$W/out/modules.log" >&2
    fi
    [ -z "${stats_line:-}" ] || echo "$stats_line" >&2
    [ -f "$W/out/rc" ] && rc=$(cat "$W/out/rc")
    if [[ $rc =~ ^[0-9]+$ ]]; then
        if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
            echo "$prog: test timed out after ${inner_t}s (exit $rc)" >&2
            exit 124
        fi
        exit "$rc"
    fi
    if [ "$panicked" = 1 ]; then
        why="its kernel panicked"
    elif [ "$outer_rc" = 124 ] || [ "$outer_rc" = 137 ]; then
        why="it was killed after ${timeout_s}s"
        code=124
    else
        why="it ended (exit $outer_rc)"
    fi
    if grep -q "^$test_started_line" "$W/out/guest.log" 2>/dev/null; then
        echo "$prog: the test started, then the guest stopped without a test status: $why" >&2
    else
        echo "$prog: guest did not boot: $why before the test started" >&2
    fi
    while [ $# -ge 2 ]; do
        echo "$prog: --- $1 ---" >&2
        tail -n 5 "$2" >&2 2>/dev/null
        shift 2
    done
    echo "$prog: --- guest log (tail) ---" >&2
    tail -n 20 "$W/out/guest.log" >&2 2>/dev/null
    echo "$prog: --- console (tail) ---" >&2
    grep -v '^[[:space:]]*$' "$W/console.log" 2>/dev/null | tail -n 30 >&2
    exit $code
}

# runner_traps: from here on every way out of the runner (its end, an
# error, INT, TERM) runs runner_cleanup.  Call it first: the fetch of a
# kernel makes temporary files too.
runner_traps() {
    W=""
    guest_pid=""
    tail_pid=""
    sampler_pid=""
    bounded_pid=""
    scratch_dirs=()
    exec 3>&2
    trap runner_cleanup EXIT
    trap 'echo "$prog: interrupted" >&3; exit 130' INT
    trap 'echo "$prog: terminated" >&3; exit 143' TERM
}

# new_scratch VAR TEMPLATE: a fresh directory made by mktemp -d from
# TEMPLATE, its path in VAR, removed by runner_cleanup.
new_scratch() {
    local d
    d=$(mktemp -d "$2") || die "cannot make a directory from $2"
    scratch_dirs+=("$d")
    printf -v "$1" %s "$d"
}

# bounded SECS COMMAND...: runs COMMAND under a time limit (exit 124 when
# it hits it), in the background so that INT and TERM reach the runner at
# once; runner_cleanup ends it then.  timeout leads its own process group,
# which holds COMMAND and its children.
bounded() {
    local rc=0
    timeout -k 5 "$1" "${@:2}" &
    bounded_pid=$!
    wait "$bounded_pid" || rc=$?
    bounded_pid=""
    return "$rc"
}

# make_workdir: the run's private directory W under /tmp, removed when the
# runner exits (kept with --keep), together with the guest's processes.
make_workdir() {
    W=$(mktemp -d "/tmp/$prog.XXXXXX")
}

# runner_cleanup: $guest_pid leads its own process group (the runner starts
# the guest under setsid), which holds timeout and the guest's processes:
# the group goes as one; so does a bounded command's.
runner_cleanup() {
    local rc=$? p d
    set +e
    trap - EXIT INT TERM
    for p in $bounded_pid $guest_pid; do kill -KILL -- "-$p" 2>/dev/null; done
    for p in $bounded_pid $sampler_pid $tail_pid $guest_pid; do kill -KILL "$p" 2>/dev/null; done
    for p in $bounded_pid $sampler_pid $tail_pid $guest_pid; do wait "$p" 2>/dev/null; done
    for d in "${scratch_dirs[@]}"; do rm -rf --one-file-system -- "$d"; done
    if [ -n "$W" ] && [ "$keep" = 1 ]; then
        echo "$prog: kept $W" >&2
    elif [ -n "$W" ]; then
        rm -rf --one-file-system -- "$W"
    fi
    exit $rc
}

# start_watchers: once the guest runs as $guest_pid, streams its console
# and boot log with -v and samples its memory with -s (the runner's
# sample_mem PID).
start_watchers() {
    if [ "$verbose" = 1 ]; then
        tail -n +1 -F --pid="$guest_pid" "$W/console.log" "$W/out/guest.log" >&2 2>/dev/null &
        tail_pid=$!
    fi
    if [ "$stats" = 1 ]; then
        sample_mem "$guest_pid" &
        sampler_pid=$!
    fi
}

# stop_watchers: after the guest has ended.
stop_watchers() {
    guest_pid=""
    if [ -n "$tail_pid" ]; then sleep 0.3; kill "$tail_pid" 2>/dev/null; wait "$tail_pid" 2>/dev/null; tail_pid=""; fi
    if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; sampler_pid=""; fi
}
