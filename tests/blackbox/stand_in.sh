#!/bin/bash
# Recording stand-in for the host tools the engine runs by name (tc, bpftool,
# mountpoint, mount, id).  The sandbox copies it into <work>/bin under each
# tool's name; the kernel tests and the demo put it first on the engine's
# PATH as `tc` where the kernel lacks the filters (tests/kernel/lib.sh
# tc_stand_in).  Every call is appended to <work>/calls as one line: the tool
# name and each argument in bash's %q form, so empty arguments, blanks and
# control bytes stay visible and unambiguous.
#
# How the call behaves comes from <work>/behaviour, one rule per line, fields
# separated by the byte 0x1f:
#     <exit status or KILL> <call prefix> <stdout> <stderr> [<shell>]
# The prefix is written in the form of the call log and matches whole words
# ("tc filter add dev eth1" matches every filter added on eth1).  The first
# matching rule wins; stdout and stderr are printf %b texts; the optional
# shell text runs first (it sees the engine's pid as $PPID), to change the
# host under the engine's feet.  Without a matching rule the tool succeeds
# silently, except `id`, which prints 0.
#
# A tool must never see the engine's launch token: a stand-in that finds it
# in its environment adds a line saying so to the log, after its call.  Nor
# may it hold a directory the engine opened (the runtime directory, whose
# lock it would keep, or the BPF filesystem's): a stand-in that finds a
# directory among its open descriptors logs that too.
export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
bin=${0%/*}
work=${bin%/*}
tool=${0##*/}

# Builtins only: the stand-ins run for every tool call of every case.
line=$tool
for arg in "$@"; do
    printf -v quoted '%q' "$arg"
    line+=" $quoted"
done
printf '%s\n' "$line" >>"$work/calls"
if [[ -v TESSARO_ENGINE_TOKEN ]]; then
    printf '%s\n' "$tool: TESSARO_ENGINE_TOKEN is in its environment" >>"$work/calls"
fi
for fd in "/proc/$$/fd"/*; do
    if [[ -d $fd ]]; then
        printf '%s\n' "$tool: descriptor ${fd##*/} is a directory it inherited" >>"$work/calls"
    fi
done

status=0
matched=
if [[ -f $work/behaviour ]]; then
    while IFS=$'\x1f' read -r rule_status prefix out err run; do
        if [[ $line == "$prefix" || $line == "$prefix "* ]]; then
            [[ -z $run ]] || eval "$run"
            printf '%b' "$out"
            printf '%b' "$err" >&2
            [[ $rule_status == KILL ]] && kill -KILL $$
            status=$rule_status
            matched=1
            break
        fi
    done <"$work/behaviour"
fi

if [[ -z $matched && $tool == id ]]; then
    echo 0
fi

# A successful program load leaves the pins a real load would leave (the
# program, and the XDP object's map with pinmaps), so the pin directory after
# a run looks like the host's would.
if [[ $status == 0 && $tool == bpftool && ${1:-} == prog && ${2:-} == load && $# -ge 4 ]]; then
    : >"$4" 2>/dev/null
    [[ $# -ge 8 ]] && : >"$8/ingress_rules" 2>/dev/null
fi
exit "$status"
