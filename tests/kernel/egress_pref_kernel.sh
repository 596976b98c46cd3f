#!/bin/bash
# Two rules that share an egress preference, on a kernel with cls_flower,
# act_pedit and act_csum (run it in a guest kernel: guest/guest_test.sh):
#
#   egress_pref_kernel.sh guest PREFIX
#
# PREFIX is an install tree (bin/tessaro-bpf, bpf/, runtime/), as
# install_and_run.sh makes it.  Rules 1 and 22769 both get preference 20002
# (tc takes preferences up to 65535 only, so large ids share one with a
# small id).  The installed engine runs twice in the namespace
# egress-pref-engine-<pid>, joined to egress-pref-remote-<pid> by a veth
# pair, the way its parent service starts it, from a private mount
# namespace in which /sys shows the engine namespace's devices:
#   run 1  rules 1 and 22769 on eth0: two filters at 20002, both rewrite;
#   run 2  rule 22769 alone: the removal of rule 1's preference takes both
#          filters, the install pass puts 22769's back, and it still
#          rewrites while rule 1's traffic leaves unchanged.
# The engine side's checksum offload is off, so the remote kernel verifies
# every checksum before its sockets receive the datagrams.
# shellcheck source-path=SCRIPTDIR
set -u

prefix=${2:?usage: egress_pref_kernel.sh guest PREFIX}
# shellcheck source=lib.sh
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
engine_test_begin egress-pref "$@"

# engine eth0 10.77.40.1/24; remote eth0 10.77.40.2/24 and 10.77.41.3/32.
#   rule 1      udp 9000 to 10.77.40.2, source 198.51.100.41
#   rule 22769  udp 9000 to 10.77.41.3, source 198.51.100.42
netns_add "$eng" "$remote"
veth "$eng" eth0 10.77.40.1/24 "$remote" eth0 10.77.40.2/24
ip -n "$remote" addr add 10.77.41.3/32 dev eth0
ip -n "$eng" route add 10.77.41.3/32 dev eth0
ip -n "$remote" route add 198.51.100.0/24 dev eth0
offload_off "$eng" eth0
sysfs_of "$eng"

engine_prepare "$prefix"

R1=$(rule_json 1 udp 9000 eth0 10.77.40.2 198.51.100.41)
R22769=$(rule_json 22769 udp 9000 eth0 10.77.41.3 198.51.100.42)

# run_engine NAME WANT_REPORT RULE...: one engine run in the engine
# namespace (it mounts its own BPF filesystem on that namespace's /sys).
run_engine() {
    local name=$1 want=$2 report rc=0
    shift 2
    payload_json "$@" > "$work/$name.json"
    report=$(engine_apply "$eng" "$base_path" < "$work/$name.json" 2> "$work/$name.err") || rc=$?
    [ -s "$work/$name.err" ] && sed "s/^/$name stderr: /" "$work/$name.err"
    if [ "$rc" = 0 ] && [ "$report" = "$want" ]; then
        pass "$name: report $report"
    else
        fail "$name: exit status $rc, report '$report', want '$want'"
    fi
}

# expect_filters NAME DESTINATION...: the egress flower filters on eth0
# are all at preference 20002 and match exactly these destinations.
expect_filters() {
    local name=$1 shown got want prefs
    shift
    shown=$(in_ns "$eng" tc filter show dev eth0 egress)
    got=$(sed -n 's/^ *dst_ip \([0-9.]*\).*/\1/p' <<< "$shown" | sort | paste -sd' ' -)
    want=$(printf '%s\n' "$@" | sort | paste -sd' ' -)
    prefs=$(flower_prefs "$eng" eth0)
    if [ "$got" = "$want" ] && [ "$prefs" = 20002 ]; then
        pass "$name: filters at preference 20002 match '$got'"
    else
        fail "$name: filters at preferences '$prefs' match '$got', want 20002 and '$want':"$'\n'"$shown"
    fi
}

# expect_sources NAME DESTINATION SOURCE: datagrams from the engine side to
# DESTINATION reach the remote socket from SOURCE, all of them.
expect_sources() {
    local name=$1 dst=$2 want=$3
    bg_start "$remote" "$name" "$py" "$traffic" udprecv "$dst" 9000 "$bg_limit"
    in_ns "$eng" "$py" "$traffic" udpsend 0.0.0.0 0 "$dst" 9000 3 > /dev/null
    expect_datagrams "$name" 3 "$want:[0-9]+" "$name: 3 datagrams to $dst delivered from $want"
    bg_stop
}

echo "kernel $(uname -r)"
run_engine run1 '[{"id":1,"message":"active","ok":true},{"id":22769,"message":"active","ok":true}]' \
    "$R1" "$R22769"
expect_filters run1 10.77.40.2 10.77.41.3
expect_sources run1-rule1 10.77.40.2 198.51.100.41
expect_sources run1-rule22769 10.77.41.3 198.51.100.42

run_engine run2 '[{"id":22769,"message":"active","ok":true}]' "$R22769"
expect_filters run2 10.77.41.3
expect_sources run2-rule1-gone 10.77.40.2 10.77.40.1
expect_sources run2-rule22769 10.77.41.3 198.51.100.42

finish "egress preference test"
