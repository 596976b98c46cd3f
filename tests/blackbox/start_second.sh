#!/bin/bash
# Lets a case's second run in while the first is under way (see sandbox.sh;
# tests/kernel/run_lock_kernel.sh does the same on a real kernel): the
# sandbox copies this script into its work directory, and a stand-in of the
# first run calls it from a behaviour rule's shell:
#
#   "$work/start_second" blocked|open
#
# It asks the sandbox to start the second run, then returns once the second
# run waits for a lock (blocked: the kernel lists it as waiting in
# /proc/locks), or has the runtime directory open (open), or has ended; at
# most 20 s.  Only the first call does anything.
export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
work=${0%/*}
[[ -e $work/second_go ]] && exit 0
: >"$work/second_go"
runtime=$(<"$work/runtime_path")

for ((i = 0; i < 2000; i++)); do
    [[ -s $work/second_pid ]] && break
    sleep 0.01
done
pid=$(<"$work/second_pid")

for ((i = 0; i < 2000; i++)); do
    case $1 in
    blocked)
        grep -Eq "^[0-9]+: -> FLOCK +[A-Z]+ +[A-Z]+ +$pid " /proc/locks && exit 0
        ;;
    open)
        for fd in /proc/"$pid"/fd/*; do
            [[ $fd -ef $runtime ]] && exit 0
        done
        ;;
    *)
        echo "start_second: blocked or open, not '$1'" >&2
        exit 2
        ;;
    esac
    # Gone, or a zombie: the second run has ended.
    { stat=$(<"/proc/$pid/stat"); } 2>/dev/null || exit 0
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]] && exit 0
    sleep 0.01
done
exit 0
