#!/bin/bash
# Two apply runs at once on a real kernel, then an empty apply: nothing of
# the engine's may be left.
#
#   run_lock_kernel.sh host|guest PREFIX
#
# PREFIX is an install tree (bin/tessaro-bpf, bpf/, runtime/), as
# install_and_run.sh makes it.  The namespace run-lock-engine-<pid> (eth0
# and eth1) is joined to run-lock-remote-<pid> by two veth pairs; the script
# runs in a private mount namespace in which /sys shows the engine
# namespace's devices, so every run shares one BPF filesystem, as on a real
# host.
#
#   run 1  rules 1, 2 and 3 on every interface, over no previous state;
#   run 2  rules 2 (another destination), 4 and 5 on every interface,
#          started while run 1 is under way: run 1's first `tc` call starts
#          it and waits until the kernel lists run 2 waiting for the run
#          lock (/proc/locks), then lets run 1 go on (the black-box tests'
#          tests/blackbox/start_second.sh);
#   run 3  no rules.
#
# Both first runs must report every rule active, run 2's tool calls must
# all come after run 1's last, the host must then hold run 2's filters and
# XDP attachments alone, and after run 3 none at all.
#
#   guest        nothing is stood in (run it in the guest: tc needs flower,
#                pedit and csum);
#   host         `tc` is a stand-in (this kernel has no flower): the filters
#                are those its calls would have left; XDP, the pinned
#                program and map, and bpftool are real.
# shellcheck source-path=SCRIPTDIR
set -u
mode=${1:?usage: run_lock_kernel.sh host|guest PREFIX}
prefix=${2:?usage: run_lock_kernel.sh host|guest PREFIX}
case $mode in host|guest) ;; *) echo "unknown mode '$mode'"; exit 2 ;; esac

# shellcheck source=lib.sh
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
engine_test_begin run-lock "$@"
netns_add "$eng" "$remote"
veth "$eng" eth0 "" "$remote" eth0 ""
veth "$eng" eth1 "" "$remote" eth1 ""
sysfs_of "$eng"

engine_prepare "$prefix"

# The tools each run finds first on its PATH: they log the call as "RUN
# TOOL ARGS" and hand it to the real tool (in host mode `tc` to the
# recording stand-in, which does nothing).  Run 1's first call lets run 2
# in (let_run2_in).
real_tc=$(command -v tc) || die "tc is not installed"
real_bpftool=$(command -v bpftool) || die "bpftool is not installed"
if [ "$mode" = host ]; then
    tc_stand_in "$work/tc"
    real_tc=$work/tc/bin/tc
fi
for run in 1 2 3; do
    mkdir -p "$work/bin$run"
    for tool in tc bpftool; do
        target=$real_tc
        if [ "$tool" = bpftool ]; then target=$real_bpftool; fi
        hook=
        if [ "$run" = 1 ]; then hook="\"$work/let_run2_in\""; fi
        # shellcheck disable=SC2016  # $* and $@ are the wrapper's own
        printf '#!/bin/bash\necho "%s %s $*" >> "%s"\n%s\nexec "%s" "$@"\n' \
            "$run" "$tool" "$work/calls" "$hook" "$target" > "$work/bin$run/$tool"
        chmod 755 "$work/bin$run/$tool"
    done
done

# let_run2_in: the first call asks for run 2 and returns once the kernel
# lists run 2 waiting for a flock lock, or it has ended (start_second.sh,
# which reads run 2's pid from second_pid); it logs when run 2 waits.
cp "$start_second" "$work/start_second" || die "cannot copy $start_second"
printf '%s\n' "$prefix/runtime" > "$work/runtime_path"
cat > "$work/let_run2_in" << EOF
#!/bin/bash
[ -e "$work/second_go" ] && exit 0
"$work/start_second" blocked
pid=\$(cat "$work/second_pid" 2> /dev/null)
if [ -n "\$pid" ] && grep -Eq "^[0-9]+: -> FLOCK +[A-Z]+ +[A-Z]+ +\$pid " /proc/locks; then
    echo "run 2 waits for the lock" >> "$work/calls"
fi
EOF
chmod 755 "$work/let_run2_in"

rule() {  # rule ID PORT DESTINATION: UDP on every interface, from 198.51.100.ID
    rule_json "$1" udp "$2" "" "$3" "198.51.100.$1"
}
payload_json "$(rule 1 5001 10.77.60.1)" "$(rule 2 5002 10.77.60.2)" "$(rule 3 5003 10.77.60.3)" > "$work/run1.json"
payload_json "$(rule 2 5002 10.77.60.22)" "$(rule 4 5004 10.77.60.4)" "$(rule 5 5005 10.77.60.5)" > "$work/run2.json"
payload_json > "$work/run3.json"
active() {  # active ID...: the report of a run whose rules are all active
    local id sep='' text='['
    for id in "$@"; do
        text+="$sep{\"id\":$id,\"message\":\"active\",\"ok\":true}"
        sep=,
    done
    echo "$text]"
}

# start RUN: the engine in the background, its pid in $engine_pid.
start() {
    engine_apply -b "$eng" "$work/bin$1:$base_path" < "$work/run$1.json" > "$work/run$1.out" 2> "$work/run$1.err"
}

# check_run RUN STATUS WANT_REPORT
check_run() {
    [ -s "$work/run$1.err" ] && sed "s/^/run $1 stderr: /" "$work/run$1.err"
    if [ "$2" = 0 ] && [ "$(cat "$work/run$1.out")" = "$3" ]; then
        pass "run $1: $3"
    else
        fail "run $1: exit status $2, report '$(cat "$work/run$1.out")', want '$3'"
    fi
}

# filter_prefs DEV: the preferences of the flower filters on DEV's egress,
# in ascending order on one line: in the guest as tc lists them, on the host
# as the stand-in's additions and deletions in the call log leave them.
filter_prefs() {
    if [ "$mode" = guest ]; then
        flower_prefs "$eng" "$1"
    else
        awk -v dev="$1" '$2 == "tc" && $3 == "filter" && ($4 == "add" || $4 == "del") {
                             d = ""; p = ""
                             for (i = 5; i < NF; i++) { if ($i == "dev") d = $(i + 1); if ($i == "pref") p = $(i + 1) }
                             if (d == dev) { if ($4 == "add") held[p] = 1; else delete held[p] }
                         }
                         END { for (p in held) print p }' "$work/calls" | sort -n | paste -sd' ' -
    fi
}

# expect_host NAME PREFS XDP: every interface of the engine namespace holds
# exactly the egress filters at PREFS and, with XDP=yes, an XDP program;
# with XDP=no, no XDP program at all.
expect_host() {
    local name=$1 want=$2 xdp=$3 dev got shown
    for dev in eth0 eth1; do
        got=$(filter_prefs "$dev")
        if [ "$got" = "$want" ]; then
            pass "$name: $dev filters at '$want'"
        else
            fail "$name: $dev filters at '$got', want '$want'"
        fi
        shown=$(ip -n "$eng" -d link show dev "$dev")
        if [ "$xdp" = yes ] && grep -q 'prog/xdp ' <<< "$shown"; then
            pass "$name: $dev runs an XDP program"
        elif [ "$xdp" = yes ]; then
            fail "$name: $dev runs no XDP program: $shown"
        elif grep -q 'prog/xdp' <<< "$shown"; then
            fail "$name: $dev still runs an XDP program: $shown"
        else
            pass "$name: $dev runs no XDP program"
        fi
    done
}

echo "kernel $(uname -r) ($mode)"

# run2_asked: run 1's first tool call has asked for run 2, or run 1 ended.
# shellcheck disable=SC2317  # called through poll_until
run2_asked() { [ -e "$work/second_go" ] || ! kill -0 "$run1" 2> /dev/null; }

# Run 1 in the background; run 2 once run 1's first tool call asks for it.
start 1
run1=$engine_pid
poll_until "$bg_limit" run2_asked || die "run 1 made no tool call and did not end"
[ -e "$work/second_go" ] || die "run 1 ended without a tool call"
start 2
run2=$engine_pid
echo "$run2" > "$work/second_pid"
status1=0
bg_wait "$run1" || status1=$?
status2=0
bg_wait "$run2" || status2=$?
check_run 1 "$status1" "$(active 1 2 3)"
check_run 2 "$status2" "$(active 2 4 5)"

echo "--- tool calls of runs 1 and 2"
cat "$work/calls"
if grep -q '^run 2 waits for the lock$' "$work/calls"; then
    pass "run 2 waited for the lock while run 1 was under way"
else
    fail "run 2 never waited for the lock"
fi
last1=$(grep -n '^1 ' "$work/calls" | tail -1 | cut -d: -f1)
first2=$(grep -n '^2 ' "$work/calls" | head -1 | cut -d: -f1)
after_wait=$(sed -n '/^run 2 waits for the lock$/,$p' "$work/calls" | grep -c '^1 ')
if [ -n "$first2" ] && [ -n "$last1" ] && [ "$first2" -gt "$last1" ] && [ "$after_wait" -gt 0 ]; then
    pass "run 2's first tool call (line $first2) comes after run 1's last (line $last1)"
else
    fail "run 2's first tool call (line ${first2:-none}) does not follow run 1's last (line ${last1:-none})"
fi

expect_state "after runs 1 and 2" 2:eth0 2:eth1 4:eth0 4:eth1 5:eth0 5:eth1
expect_host "after runs 1 and 2" "20004 20008 20010" yes

start 3
status3=0
bg_wait "$engine_pid" || status3=$?
check_run 3 "$status3" "[]"
expect_host "after the empty run" "" no
expect_state "after the empty run"

echo
finish "run lock ($mode)"
