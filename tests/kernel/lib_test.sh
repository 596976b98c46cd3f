#!/bin/bash
# The kernel-test library, tests/kernel/lib.sh, on its own:
#
#   lib_test.sh helpers      its helpers under `set -euo pipefail` (no root)
#   lib_test.sh namespaces   what private_mounts keeps from the host (root)
#
# helpers: the verdict helpers give a verdict and go on where a check fails
# or passes with nothing left over (grep finding no line must not end the
# script); the rule, payload and state texts are the engine's; map keys are
# the engine's bytes; preferences are read from `tc filter show` as it
# prints them; waits end on their condition; and the goodput verdict
# compares the sums of two uploads each way.
#
# namespaces: run as root in a stand-in host (a private mount namespace
# whose own BPF filesystem holds a pin at /sys/fs/bpf/tessaro, and a tmpfs
# on /run/netns), a script that calls private_mounts wipes and pins under
# /sys/fs/bpf, makes network namespaces and interfaces and is killed or
# ended by SIGTERM: the stand-in host's /sys/fs/bpf, /run/netns and
# interfaces are as before, and its background helpers and engines are gone.
# The library refuses to make namespaces or mount /sys outside it.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
part=${1:?usage: lib_test.sh helpers|namespaces}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/skip.sh
. "$here/../support/skip.sh"

if [ "$part" = namespaces ]; then
    [ "$(id -u)" = 0 ] || skip "needs root (mount and network namespaces, BPF)"
    for tool in unshare nsenter ip bpftool; do
        command -v "$tool" > /dev/null || skip "$tool is not installed"
    done
    unshare -m -n --propagation private true 2> /dev/null || skip "cannot create mount and network namespaces"
fi

# shellcheck source=lib.sh
. "$here/lib.sh"
arrival_limit=2

# check TEXT WANT GOT: one comparison of this test.
check() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        fail "$1: got"$'\n'"$3"$'\n'"want"$'\n'"$2"
    fi
}

helpers() {
    test_begin lib-test

    # --- verdicts that pass or fail with nothing left over under pipefail
    printf '%s\n' ready "udprecv: from 10.0.0.1:53 'probe-0'" "udprecv: from 10.0.0.1:53 'probe-1'" > "$work/two"
    printf '%s\n' ready "udprecv: from 10.0.0.9:53 'probe-0'" > "$work/stray"
    printf '%s\n' ready > "$work/none"
    local cases=(
        "two|2|10.0.0.1:53|ok: got them"
        "two|3|10.0.0.1:53|FAIL: got them: ready udprecv: from 10.0.0.1:53 'probe-0' udprecv: from 10.0.0.1:53 'probe-1' "
        "stray|0|10.0.0.1:53|FAIL: got them: ready udprecv: from 10.0.0.9:53 'probe-0' "
        "none|0|10.0.0.1:53|ok: got them"
        "missing|1|10.0.0.1:53|FAIL: got them: "
    ) row name count source want got added
    # Each verdict in a subshell: its line, then whether it counted a failure.
    for row in "${cases[@]}"; do
        IFS='|' read -r name count source want <<< "$row"
        added=0
        if [ "${want%%:*}" = FAIL ]; then added=1; fi
        got=$(failures=0; expect_datagrams "$name" "$count" "$source" "got them" 2> /dev/null; echo "|$failures")
        check "expect_datagrams $name $count $source" "$want"$'\n'"|$added" "$got"
    done
    check "lines_in: no such file, 0" 0 "$(lines_in missing '^x')"
    check "lines_in: no match, 0" 0 "$(lines_in none '^udprecv')"
    check "lines_in: two matches" 2 "$(lines_in two '^udprecv: from 10\.0\.0\.1:53 ')"
    got=$(expect_line two "^udprecv: .*'probe-1'" "the second"; expect_no_line two "probe-2" "no third")
    check "expect_line and expect_no_line pass" $'ok: the second\nok: no third' "$got"
    got=$(failures=0; expect_no_line two "probe-1" "no second"; echo "|$failures")
    check "expect_no_line fails on a line" "FAIL: no second: ready udprecv: from 10.0.0.1:53 'probe-0' udprecv: from 10.0.0.1:53 'probe-1' "$'\n'"|1" "$got"

    # --- the engine's texts
    check "rule_json with every field" \
        '{"id":7,"label":"rule-7","family":"ipv4","protocol":"udp","match_port":53,"interface":"eth0","destination_ip":"10.0.0.2","source_ip":"198.51.100.7","translate_ip":"10.0.0.1","enabled":false}' \
        "$(rule_json 7 udp 53 eth0 10.0.0.2 198.51.100.7 10.0.0.1 false)"
    check "rule_json: translate empty, enabled by default" \
        '{"id":4,"label":"rule-4","family":"ipv4","protocol":"","match_port":0,"interface":"","destination_ip":"10.0.0.3","source_ip":"203.0.113.5","translate_ip":"","enabled":true}' \
        "$(rule_json 4 "" 0 "" 10.0.0.3 203.0.113.5)"
    check "payload_json of two rules" '{"version":1,"rules":[{"id":1},{"id":2}]}' "$(payload_json '{"id":1}' '{"id":2}')"
    check "payload_json of none" '{"version":1,"rules":[]}' "$(payload_json)"
    # The state file's exact bytes, as the engine writes them (no newline at
    # the end).
    check "state_json of none" '7b0a2020226170706c696564223a205b5d0a7d' "$(state_json | od -An -tx1 | tr -d ' \n')"
    check "state_json of two pairs" $'{\n  "applied": [\n    {\n      "rule_id": 1,\n      "interface": "eth0"\n    },\n    {\n      "rule_id": 22769,\n      "interface": "eth1"\n    }\n  ]\n}x' \
        "$(state_json 1:eth0 22769:eth1; echo x)"
    state_file=$work/state.json
    state_json 3:eth1 > "$state_file"
    got=$(expect_state exact 3:eth1; expect_state other 3:eth0)
    got=$(head -2 <<< "$got")
    check "expect_state passes on the exact text, fails on another" \
        $'ok: exact: the state file lists 3:eth1\nFAIL: other: the state file is \'{' "$got"

    # --- map keys: the engine's bytes, in this machine's byte order
    # (KEY|little-endian bytes|big-endian bytes)
    local row_key want_key order=little keys=(
        "2 198.51.100.7 17 5353|02 00 00 00 c6 33 64 07 11 00 e9 14|00 00 00 02 c6 33 64 07 11 00 14 e9"
        "70000 10.77.1.2 6 8443|70 11 01 00 0a 4d 01 02 06 00 fb 20|00 01 11 70 0a 4d 01 02 06 00 20 fb"
        "3 203.0.113.5 0 0|03 00 00 00 cb 00 71 05 00 00 00 00|00 00 00 03 cb 00 71 05 00 00 00 00"
    ) little big
    if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" != 1 ]; then order=big; fi
    for row in "${keys[@]}"; do
        IFS='|' read -r row_key little big <<< "$row"
        want_key=$little
        if [ "$order" = big ]; then want_key=$big; fi
        # shellcheck disable=SC2086  # the row's four words are the arguments
        check "map_key $row_key ($order-endian)" "$want_key" "$(map_key $row_key)"
    done
    check "address_hex" "c0 00 02 0a" "$(address_hex 192.0.2.10)"

    # --- preferences from `tc filter show`, as tc 6.1 prints them
    cat > "$work/filters" << 'EOF'
filter protocol ip pref 20004 flower chain 0 
filter protocol ip pref 20004 flower chain 0 handle 0x1 
  eth_type ipv4
  ip_proto tcp
  dst_ip 10.77.1.2
  dst_port 8080
  not_in_hw
	action order 1:  pedit action pipe keys 1
 	 index 2 ref 1 bind 1
 	 key #0  at 12: val c6336408 mask 00000000
filter protocol ip pref 20002 flower chain 0 
filter protocol ip pref 20002 flower chain 0 handle 0x1 
  eth_type ipv4
  dst_ip 10.77.40.2
filter protocol ip pref 20002 flower chain 0 handle 0x2 
  eth_type ipv4
  dst_ip 10.77.41.3
filter protocol ip pref 100 u32 chain 0 
filter protocol ip pref 100 u32 chain 0 fh 800: ht divisor 1 
EOF
    local in_ns_saved
    in_ns_saved=$(declare -f in_ns)
    in_ns() { cat "$work/filters"; }
    check "flower_prefs: each once, ascending, flower only" "20002 20004" "$(flower_prefs ns eth0)"
    : > "$work/filters"
    check "flower_prefs: none" "" "$(flower_prefs ns eth0)"
    eval "$in_ns_saved"

    # --- waits end on their condition
    poll_until 5 true
    check "poll_until: a condition that holds" 0 $?
    local status=0
    poll_until 0 false || status=$?
    check "poll_until: a condition that never holds, at the limit" 1 "$status"
    (sleep 0.3 && : > "$work/later") &
    status=0
    poll_until 60 test -e "$work/later" || status=$?
    check "poll_until: a condition that comes to hold" 0 "$status"
    wait

    # --- the goodput verdict: the sums of the two uploads each way
    local rows=(
        "1000 1000 1000 1000|ok: g: through the rule 1.000 times"
        "1000 800 600 400|ok: g: through the rule 1.000 times"
        "1000 100 900 1000|ok: g: through the rule 0.500 times"
        "1000 5 5 1000|FAIL: g: through the rule 0.005 times"
        "1000 250 150 1000|ok: g: through the rule 0.200 times"
        "0 0 0 0|FAIL: g: through the rule 0 times"
    ) part
    for row in "${rows[@]}"; do
        read -r -a figures <<< "${row%%|*}"
        for part in plain1 rule1 rule2 plain2; do
            printf '%s\n' "${figures[0]}" > "$work/g-$part.mbit"
            figures=("${figures[@]:1}")
        done
        got=$(expect_goodput g g)
        check "expect_goodput ${row%%|*}" "${row#*|}" "${got%% the goodput*}"
    done
    printf '1000\n' > "$work/g-plain1.mbit"
    printf '1000\n' > "$work/g-plain2.mbit"
    printf '1000\n' > "$work/g-rule1.mbit"
    rm -f "$work/g-rule2.mbit"
    got=$(expect_goodput g g)
    check "expect_goodput without an upload's figure" "FAIL: g: no goodput of g-rule2" "$got"
    finish "kernel-test library helpers"
}

# ------------------------------------------------------------- namespaces

# listing: what the stand-in host shows of the places a test may touch.
listing() {
    (cd /sys/fs/bpf && find . | sort)
    echo "--- /run/netns"
    (cd /run/netns && find . | sort)
    echo "--- interfaces"
    ip -o link show | cut -d: -f2
}

namespaces() {
    test_begin lib-namespaces
    # The stand-in host (this test's own namespaces, from private_mounts):
    # a pin where a running engine keeps its own.
    mkdir /sys/fs/bpf/tessaro
    bpftool map create /sys/fs/bpf/tessaro/engine_pin type array key 4 value 4 entries 1 name engine_pin ||
        die "cannot pin a map"
    local before after
    before=$(listing)

    # A test that wipes the engine's pin directory, pins, makes namespaces,
    # a veth pair and a dummy interface in its own network namespace, starts
    # a helper and an engine in the background, and then is SIGKILLed (no
    # clean-up of its own) or ended by SIGTERM.
    cat > "$work/child.sh" << EOF
#!/bin/bash
set -u
. "$here/lib.sh"
private_mounts "\$@"
test_begin lib-child
echo "\$work" > "$work/child.work"
echo "namespaces \$(readlink /proc/self/ns/mnt) \$(readlink /proc/self/ns/net)" > "$work/child.ns"
rm -rf /sys/fs/bpf/tessaro && mkdir -p /sys/fs/bpf/tessaro/maps
bpftool map create /sys/fs/bpf/tessaro/maps/mine type array key 4 value 4 entries 1 name mine
netns_add child-a-\$\$ child-b-\$\$
veth child-a-\$\$ a0 10.99.0.1/24 child-b-\$\$ b0 10.99.0.2/24
ip link add own0 type dummy
sysfs_of child-a-\$\$
bg_run child-a-\$\$ helper sleep 600
echo "\$bg_pid" > "$work/child.pids"
engine=$work/fake-engine engine_token=t
engine_apply -b child-a-\$\$ /usr/bin:/bin < /dev/null > /dev/null
echo "\$engine_pid" >> "$work/child.pids"
# A wait the signals interrupt (bash runs a trap once the foreground
# command has ended).
sleep 600 &
pids+=(\$!)
echo "\$!" >> "$work/child.pids"
: > "$work/child.ready"
wait "\$!"
EOF
    printf '#!/bin/sh\nexec sleep 600\n' > "$work/fake-engine"
    chmod 755 "$work/child.sh" "$work/fake-engine"

    local signal pid outer
    outer="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
    for signal in KILL TERM INT; do
        rm -f "$work/child.ready" "$work/child.pids" "$work/child.ns" "$work/child.work"
        # A caller's TESSARO_PRIVATE_MOUNTS naming this very namespaces
        # must not let the child skip its own.  (A background job starts
        # with SIGINT ignored, which a script cannot trap: env undoes that.)
        env --default-signal=INT TESSARO_PRIVATE_MOUNTS="$outer" "$work/child.sh" > "$work/child.out" 2>&1 &
        pid=$!
        poll_until 60 test -e "$work/child.ready" || fail "$signal: the child did not get ready: $(cat "$work/child.out")"
        kill "-$signal" "$pid"
        if ! poll_until 60 no_process "$pid"; then
            fail "$signal: the child did not end"
            kill -KILL "$pid"
        fi
        wait "$pid" || true
        after=$(listing)
        check "$signal: the host's /sys/fs/bpf, /run/netns and interfaces as before" "$before" "$after"
        if [ "$(cut -d' ' -f2-3 "$work/child.ns" 2> /dev/null)" != "$outer" ] && [ -s "$work/child.ns" ]; then
            pass "$signal: the child ran in namespaces of its own"
        else
            fail "$signal: the child's namespaces '$(cat "$work/child.ns" 2>&1)', the host's '$outer'"
        fi
        if [ "$signal" != KILL ]; then
            local alive=""
            # shellcheck disable=SC2046  # one pid a line
            poll_until 30 no_process $(cat "$work/child.pids") || alive=$(cat "$work/child.pids")
            check "$signal: the child's helper and engine ended with it" "" "$alive"
            local left=""
            [ ! -e "$(cat "$work/child.work")" ] || left=$(cat "$work/child.work")
            check "$signal: the child's temporary directory removed" "" "$left"
        else
            # SIGKILL leaves no clean-up; what the child started is ended
            # and its temporary directory removed here.
            while read -r pid; do kill "$pid" 2> /dev/null || true; done < "$work/child.pids"
            rm -rf -- "$(cat "$work/child.work")"
        fi
    done

    # Outside private_mounts the library makes no namespace and leaves /sys.
    cat > "$work/outside.sh" << EOF
#!/bin/bash
set -u
. "$here/lib.sh"
netns_add outside-\$\$
EOF
    cat > "$work/outside-sysfs.sh" << EOF
#!/bin/bash
set -u
. "$here/lib.sh"
sysfs_of some-ns
EOF
    chmod 755 "$work/outside.sh" "$work/outside-sysfs.sh"
    local row script want status
    for row in outside:netns_add outside-sysfs:sysfs_of; do
        script=${row%:*} want=${row#*:}
        status=0
        "$work/$script.sh" > "$work/$script.out" 2>&1 || status=$?
        check "$script: refused, status 1" "1|FAIL: $want" "$status|$(cut -d' ' -f1-2 "$work/$script.out")"
    done
    check "outside: the host as before" "$before" "$(listing)"
    finish "kernel-test library namespaces"
}

# no_process PID...: none of the PIDs is a running process (gone, or a
# zombie that has ended).
no_process() {
    local pid
    for pid in "$@"; do
        if [ -e "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2> /dev/null)" != Z ]; then return 1; fi
    done
}

case $part in
helpers) helpers ;;
namespaces) private_mounts "$@" && namespaces ;;
*) echo "usage: lib_test.sh helpers|namespaces" >&2; exit 2 ;;
esac
