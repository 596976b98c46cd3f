# shellcheck shell=bash
# The variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
#
# What the real-kernel tests (tests/kernel/*.sh), the XDP delivery check
# (tests/bpf/veth_delivery.sh), the limit benchmarks (bench/limits/*.sh) and
# the demo (scripts/demo.sh) share, written once: how a script starts
# (private mount and network namespaces, the marker a guest run looks for),
# its temporary directory and clean-up, waiting for a condition, the test
# network (network namespaces joined by veth pairs), commands in a
# namespace, rule sets, state files and map keys as the engine reads and
# writes them, the engine started as its parent service starts it,
# background helpers, traffic and the verdict lines.  Sourced:
#
#   . "$(cd "$(dirname "$0")" && pwd)/lib.sh"
#
# It works under `set -u` and under `set -euo pipefail` alike.  Every
# namespace is entered with nsenter --net, which keeps the caller's mount
# namespace: commands in a namespace see the same /sys, and so the same
# BPF filesystem, as the script (`ip netns exec` would mount a fresh /sys
# for each command and hide the engine's pins).

klib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's own Python: a python3 found first on PATH may lack its modules.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
traffic=$klib_dir/traffic.py
csumcap=$klib_dir/csumcap.py
# The black-box tests' recording stand-in and the helper that lets a second
# run in once the first holds the run lock.
stand_in=$klib_dir/../blackbox/stand_in.sh
start_second=$klib_dir/../blackbox/start_second.sh
base_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
failures=0
private=0
pids=()
netns_made=()
work=""
# The limit of background listeners and captures (they end earlier, at
# bg_stop); how long a listener or capture may take to start, and how long
# traffic may take to arrive once sent: process start-up and packet
# processing in an emulated guest on a busy host take seconds.
bg_limit=300
start_limit=60
arrival_limit=60
# The least goodput through a rule, as a share of the same path's without
# it (expect_goodput).  A checksum seed left stale by a rule costs more than
# a hundredfold (below 0.01); a busy host or an emulated guest moves the
# share of a healthy rule by a third at most, around 1.
goodput_min=0.2

# ------------------------------------------------------------ how it starts

# private_mounts "$@": runs the calling script again, with the same
# arguments, in mount and network namespaces of its own (once: the re-run
# goes on past this call), in which a BPF filesystem of its own covers
# /sys/fs/bpf and a tmpfs /run/netns.  Whatever it mounts, pins, or makes
# of network namespaces, interfaces and routes is seen by it and its
# children only, and goes when the last of them ends, even one killed
# before its clean-up.  The re-run goes on only when both namespaces really
# are new ones; netns_add and sysfs_of refuse to work before that.
private_mounts() {
    local here
    here="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
    if [ -n "${TESSARO_PRIVATE_MOUNTS:-}" ]; then
        local outer=$TESSARO_PRIVATE_MOUNTS
        unset TESSARO_PRIVATE_MOUNTS
        if [ "${here% *}" != "${outer% *}" ] && [ "${here#* }" != "${outer#* }" ]; then
            mount -t bpf bpf /sys/fs/bpf || die "cannot mount a BPF filesystem of its own on /sys/fs/bpf"
            # ip netns would make this directory on the first namespace anyway.
            if ! { mkdir -p /run/netns && mount -t tmpfs -o mode=755 tmpfs /run/netns; }; then
                die "cannot mount a tmpfs on /run/netns"
            fi
            private=1
            return 0
        fi
    fi
    exec env TESSARO_PRIVATE_MOUNTS="$here" unshare --mount --net --propagation private bash "$0" "$@"
}

# mark_started: in a guest, the line that tells guest/guest_test.sh that
# the script started: a guest that ends without a status after it is a
# failure, not a guest that did not boot.
mark_started() {
    if [ "${IN_GUEST:-}" = 1 ]; then echo "kernel-test: started in guest"; fi
}

# test_begin NAME: the script's temporary directory $work
# (/tmp/tessaro-NAME.XXXXXX), and its clean-up when it exits, also on
# failure, SIGINT or SIGTERM (once the command in the foreground, always a
# bounded one, has returned): background helpers and engines ended,
# namespaces removed, $work removed.
test_begin() {
    work=$(mktemp -d "/tmp/tessaro-$1.XXXXXX") || die "cannot create a temporary directory"
    trap test_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

test_cleanup() {
    bg_stop
    netns_remove
    if [ -n "$work" ]; then rm -rf "$work"; fi
}

# engine_test_begin NAME "$@": how a script that runs the engine starts:
# again in namespaces of its own (private_mounts), the guest marker,
# test_begin NAME, and the names of its two network namespaces for
# netns_add: $eng (NAME-engine-<pid>, the engine's host) and $remote
# (NAME-remote-<pid>, the other end of its veth pairs).
engine_test_begin() {
    local name=$1
    shift
    private_mounts "$@"
    mark_started
    test_begin "$name"
    eng=$name-engine-$$
    remote=$name-remote-$$
}

# ---------------------------------------------------------------- verdicts

pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

# finish LABEL: "LABEL: all checks passed" and exit status 0, or the number
# of failures and 1.
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$1: $failures failure(s)"
        exit 1
    fi
    echo "$1: all checks passed"
    exit 0
}

# ----------------------------------------------------------------- waiting

# poll_until SECS CMD...: runs CMD every tenth of a second until it
# succeeds (status 0) or SECS seconds have passed (status 1, after a last
# try).  Every wait of these scripts is one: for a state, never for a time.
poll_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        if [ "$SECONDS" -ge "$end" ]; then return 1; fi
        sleep 0.1
    done
}

# lines_in NAME REGEX: how many lines of $work/NAME match the extended
# regular expression REGEX (0 when none does or there is no such file).
lines_in() {
    local n
    n=$(grep -csE -- "$2" "$work/$1") || true
    echo "${n:-0}"
}

# has_lines NAME REGEX [MIN]: $work/NAME has at least MIN (1) such lines.
has_lines() { [ "$(lines_in "$1" "$2")" -ge "${3:-1}" ]; }

# expect_line NAME REGEX TEXT: a line of $work/NAME (a helper's output) comes
# to match REGEX within $arrival_limit seconds.
expect_line() {
    if poll_until "$arrival_limit" has_lines "$1" "$2"; then
        pass "$3"
    else
        fail "$3: $(tr '\n' ' ' < "$work/$1")"
    fi
}

# expect_no_line NAME REGEX TEXT: no line of $work/NAME matches REGEX now
# (call it after the lines that prove the traffic in question was handled).
expect_no_line() {
    if has_lines "$1" "$2"; then fail "$3: $(tr '\n' ' ' < "$work/$1")"; else pass "$3"; fi
}

# ----------------------------------------------------------------- network

# require_private WHAT: dies unless the script runs in namespaces of its
# own (private_mounts): WHAT would change the host's own.
require_private() {
    [ "$private" = 1 ] || die "$1 outside private_mounts would change this host's own; call private_mounts first"
}

# netns_add NAME...: network namespaces with lo up, removed at exit (or by
# netns_remove).  Names say what a namespace is: <test>-<role>-<pid>.
netns_add() {
    local ns
    require_private netns_add
    for ns in "$@"; do
        ip netns add "$ns" || die "cannot create network namespace $ns"
        netns_made+=("$ns")
        ip -n "$ns" link set lo up || die "cannot set lo up in $ns"
    done
}

netns_remove() {
    local ns
    for ns in "${netns_made[@]}"; do ip netns del "$ns" 2> /dev/null || true; done
    netns_made=()
}

# veth NS1 DEV1 ADDR1 NS2 DEV2 ADDR2: a veth pair from DEV1 in namespace NS1
# to DEV2 in NS2, both ends up, each with its ADDR (address/prefix length)
# unless that is "".  The pair is made inside NS1, so no end of it ever
# shows in the namespace the script runs in.
veth() {
    ip -n "$1" link add "$2" type veth peer name "$5" netns "$4" ||
        die "cannot create veth $2 ($1) / $5 ($4)"
    if [ -n "$3" ]; then ip -n "$1" addr add "$3" dev "$2" || die "cannot add $3 to $2 in $1"; fi
    if [ -n "$6" ]; then ip -n "$4" addr add "$6" dev "$5" || die "cannot add $6 to $5 in $4"; fi
    if ! { ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up; }; then
        die "cannot set veth $2/$5 up"
    fi
}

# in_ns NS CMD...: CMD in network namespace NS, in the caller's mount
# namespace (its /sys and BPF filesystem).  nsenter execs CMD.
in_ns() {
    local ns=$1
    shift
    nsenter --net="/run/netns/$ns" "$@"
}

# offload_off NS DEV...: checksum offload off on DEVs: a partial checksum
# on veth is accepted unchecked, so only full ones make a delivery prove
# that a rewritten packet's checksums are right.
offload_off() {
    local ns=$1 dev
    shift
    for dev in "$@"; do
        in_ns "$ns" ethtool -K "$dev" tx off > /dev/null || die "ethtool -K $dev tx off failed in $ns"
    done
}

# mac_of NS DEV: DEV's link-layer address.
mac_of() { ip -n "$1" -br link show "$2" | awk '{print $3}'; }

# ifindex_of NS DEV: DEV's interface index.
ifindex_of() { ip -n "$1" -o link show dev "$2" | cut -d: -f1; }

# sysfs_of NS: NS's sysfs on /sys in place of the one there, and of all
# mounted below it (after private_mounts): from here on /sys/class/net lists
# NS's devices, as the engine expects of its host, and /sys/fs/bpf is no
# mount point, for the engine's own mount step (a BPF filesystem left below
# a sysfs stacked on top would still be listed at /sys/fs/bpf, and
# `mountpoint` would take the empty directory for it).
sysfs_of() {
    local shown want
    require_private sysfs_of
    umount -R /sys || die "cannot unmount /sys in the private mount namespace"
    in_ns "$1" mount -t sysfs sysfs /sys || die "cannot mount the sysfs of namespace $1"
    shown=$(find /sys/class/net -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
    want=$(ip -n "$1" -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
    [ "$shown" = "$want" ] || die "/sys/class/net shows '$shown', not namespace $1's '$want'"
}

# snmp_counter NS PROTO NAME: a counter of NS's /proc/net/snmp (e.g. Tcp
# InCsumErrors).
snmp_counter() {
    # shellcheck disable=SC2016  # awk's own fields, not the shell's
    in_ns "$1" awk -v proto="$2:" -v name="$3" '$1 == proto && !seen { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
        $1 == proto { print $col[name] }' /proc/net/snmp
}

# flower_prefs NS DEV: the preferences of the flower filters on DEV's egress
# in NS, as `tc filter show` lists them: each once, in ascending order, on
# one line ("" for none).
flower_prefs() {
    in_ns "$1" tc filter show dev "$2" egress |
        sed -n 's/^filter .* pref \([0-9]*\) flower .*handle .*/\1/p' | sort -nu | paste -sd' ' -
}

# ------------------------------------------- rules, state and map entries

# rule_json ID PROTOCOL PORT INTERFACE DESTINATION SOURCE [TRANSLATE
# [ENABLED]]: one IPv4 rule of a payload (label rule-ID; translate "",
# enabled true by default).
rule_json() {
    printf '{"id":%s,"label":"rule-%s","family":"ipv4","protocol":"%s","match_port":%s,"interface":"%s","destination_ip":"%s","source_ip":"%s","translate_ip":"%s","enabled":%s}' \
        "$1" "$1" "$2" "$3" "$4" "$5" "$6" "${7:-}" "${8:-true}"
}

# payload_json RULE...: the payload of these rules (rule_json's), one line.
payload_json() {
    local IFS=,
    printf '{"version":1,"rules":[%s]}\n' "$*"
}

# state_json ID:INTERFACE...: the engine's state file listing these pairs,
# byte for byte (it ends without a newline).
state_json() {
    local pair sep=""
    if [ $# = 0 ]; then
        printf '{\n  "applied": []\n}'
        return
    fi
    printf '{\n  "applied": ['
    for pair in "$@"; do
        printf '%s\n    {\n      "rule_id": %s,\n      "interface": "%s"\n    }' "$sep" "${pair%%:*}" "${pair#*:}"
        sep=,
    done
    printf '\n  ]\n}'
}

# expect_state NAME [ID:INTERFACE]...: the state file ($state_file, set by
# engine_prepare) lists exactly these pairs.
expect_state() {
    local name=$1 want
    shift
    want=$(state_json "$@"; echo x)
    if [ -f "$state_file" ] && [ "$(cat "$state_file"; echo x)" = "$want" ]; then
        pass "$name: the state file lists ${*:-nothing}"
    else
        fail "$name: the state file is '$(cat "$state_file" 2>&1)', want '${want%x}'"
    fi
}

# host_order VALUE BYTES: VALUE as BYTES bytes in the host's byte order,
# in hex, separated by blanks.
host_order() {
    local i bytes=()
    for ((i = 0; i < $2; i++)); do bytes+=("$(printf '%02x' $((($1 >> (8 * i)) & 0xff)))"); done
    if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" != 1 ]; then
        local reversed=()
        for ((i = $2 - 1; i >= 0; i--)); do reversed+=("${bytes[i]}"); done
        bytes=("${reversed[@]}")
    fi
    echo "${bytes[*]}"
}

# address_hex ADDRESS: an IPv4 address's four bytes in hex.
address_hex() {
    local a b c d
    IFS=. read -r a b c d <<< "$1"
    printf '%02x %02x %02x %02x\n' "$a" "$b" "$c" "$d"
}

# map_key IFINDEX ADDRESS PROTOCOL PORT: the 12 bytes of an ingress_rules
# key in hex (bpftool's words): the interface index in host order, the
# rule's source address, the protocol, a zero byte, the port in host order.
map_key() {
    echo "$(host_order "$1" 4) $(address_hex "$2") $(printf '%02x' "$3") 00 $(host_order "$4" 2)"
}

# map_hits MAP IFINDEX ADDRESS PROTOCOL PORT: "PACKETS BYTES" of the key's
# counters in the per-CPU map pinned at MAP (ingress_hits), added up over
# the CPUs; "0 0" without an element.
map_hits() {
    local map=$1 key
    shift
    read -r -a key <<< "$(map_key "$@")"
    bpftool -j map lookup pinned "$map" key hex "${key[@]}" 2> /dev/null | "$py" -c '
import json, sys
text = sys.stdin.read()
total = [0, 0]
for cpu in (json.loads(text)["values"] if text.strip() else []):
    raw = bytes(int(b, 16) for b in cpu["value"])
    total[0] += int.from_bytes(raw[0:8], sys.byteorder)
    total[1] += int.from_bytes(raw[8:16], sys.byteorder)
print(total[0], total[1])'
}

# hits_at_least MAP MIN IFINDEX ADDRESS PROTOCOL PORT: the key has counted
# at least MIN packets (for poll_until).
hits_at_least() {
    local map=$1 min=$2 packets
    shift 2
    read -r packets _ <<< "$(map_hits "$map" "$@")"
    [ "${packets:-0}" -ge "$min" ]
}

# ------------------------------------------------------------------ engine

# engine_prepare PREFIX: the install tree's engine ($engine), its state file
# ($state_file, removed: the engine starts on a fresh host) and its launch
# key, as the parent service writes it before a start: a fresh random token
# ($engine_token) in PREFIX/runtime/.engine.key, readable by root alone.
engine_prepare() {
    engine=$1/bin/tessaro-bpf
    state_file=$1/runtime/source_ip_engine_state.json
    if ! { mkdir -p "$1/runtime" && chmod 700 "$1/runtime"; }; then die "cannot create $1/runtime"; fi
    rm -f "$state_file"
    engine_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$engine_token" > "$1/runtime/.engine.key") ||
        die "cannot write the launch key $1/runtime/.engine.key"
}

# engine_apply [-b] NS TOOLS_PATH [NAME=VALUE]...: `tessaro-bpf apply` in
# namespace NS as its parent service starts it: an empty environment but
# for PATH=TOOLS_PATH, the given variables, the internal-launch marker and
# the token; the rules come on standard input and the report goes to
# standard output, as the caller redirects them.  With -b it runs in the
# background and $engine_pid is the engine's own pid (nsenter and env exec
# it), for bg_wait and for /proc; it is ended at exit if still running.
engine_apply() {
    local background=0 launch
    if [ "$1" = -b ]; then background=1; shift; fi
    launch=(nsenter --net="/run/netns/$1" env -i PATH="$2" "${@:3}" TESSARO_INTERNAL_CALL=1
            TESSARO_ENGINE_TOKEN="$engine_token" "$engine" apply)
    if [ "$background" = 1 ]; then
        # <&0: a background job's standard input is /dev/null unless named.
        "${launch[@]}" <&0 &
        engine_pid=$!
        pids+=("$engine_pid")
    else
        "${launch[@]}"
    fi
}

# tc_stand_in DIR: DIR/bin/tc, the black-box tests' recording stand-in
# (tests/blackbox/stand_in.sh): it succeeds without doing anything, unless
# DIR/behaviour says otherwise, and logs each call in DIR/calls as one line,
# the tool and its arguments in bash's %q form ("tc filter add dev eth0
# ..."), with a line more when the call inherited the launch token or a
# directory.
tc_stand_in() {
    if ! { mkdir -p "$1/bin" && cp "$stand_in" "$1/bin/tc" && chmod 755 "$1/bin/tc"; }; then
        die "cannot make the tc stand-in in $1/bin"
    fi
}

# ------------------------------------------------------ background helpers

# bg_run NS NAME CMD...: CMD in namespace NS in the background, its output
# in $work/NAME, ended by bg_end or bg_stop (at the latest at exit);
# $bg_pid is its pid (nsenter execs CMD: the pid is CMD's own).
bg_run() {
    local ns=$1 name=$2
    shift 2
    nsenter --net="/run/netns/$ns" "$@" > "$work/$name" 2>&1 &
    bg_pid=$!
    pids+=("$bg_pid")
}

# bg_start NS NAME CMD...: bg_run, then waits for CMD's "ready" line
# (traffic.py's listeners) or "cap: listening" (csumcap.py); a failure when
# neither comes within $start_limit seconds.  Listeners and captures run
# with a long limit ($bg_limit) and are ended once the traffic they wait for
# has arrived; they print every datagram, connection and packet at once.
bg_start() {
    local name=$2
    bg_run "$@"
    if ! poll_until "$start_limit" has_lines "$name" '^(ready|cap: listening)'; then
        fail "$name did not start: $(cat "$work/$name")"
        return 1
    fi
}

# bg_wait PID: waits for the background helper or engine PID to end and
# forgets it; its exit status.
bg_wait() {
    local pid=$1 p status=0 rest=()
    wait "$pid" || status=$?
    for p in "${pids[@]}"; do
        if [ "$p" != "$pid" ]; then rest+=("$p"); fi
    done
    pids=("${rest[@]}")
    return "$status"
}

# bg_end PID: ends the background helper PID now.
bg_end() {
    kill "$1" 2> /dev/null || true
    bg_wait "$1" || true
}

# bg_stop: ends every background helper and engine still running now.
bg_stop() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
    pids=()
}

# ----------------------------------------------------------------- traffic

# expect_datagrams NAME COUNT SOURCE TEXT: traffic.py's udprecv in
# $work/NAME gets COUNT datagrams, all from SOURCE (IP:PORT, an extended
# regular expression); waits up to $arrival_limit seconds for them.  Sent
# after the datagrams that must not arrive, on the same path, they prove
# those were handled.
expect_datagrams() {
    local name=$1 want=$2 source=$3 text=$4 got total
    poll_until "$arrival_limit" has_lines "$name" "^udprecv: from $source " "$want" || true
    got=$(lines_in "$name" "^udprecv: from $source ")
    total=$(lines_in "$name" '^udprecv: from ')
    if [ "$got" = "$want" ] && [ "$total" = "$want" ]; then
        pass "$text"
    else
        fail "$text: $(tr '\n' ' ' < "$work/$name")"
    fi
}

# bulk_upload NAME SENDER RECEIVER ADDR PORT SOURCE [SECS]: TCP from
# namespace SENDER to ADDR:PORT in RECEIVER for SECS (1) seconds of sending
# (traffic.py tcpbulk); RECEIVER must get every byte, from SOURCE, and no
# segment with a bad checksum (TcpInCsumErrors), and SENDER retransmit at
# most one segment in 20 (RetransSegs against OutSegs: a rewrite that
# spoils checksums has nearly every segment dropped and sent again).
# $work/NAME.mbit gets the goodput (for expect_goodput).
bulk_upload() {
    local name=$1 sender=$2 receiver=$3 addr=$4 port=$5 source=$6 secs=${7:-1}
    local errors retrans segs sent sink
    bg_start "$receiver" "$name" "$py" "$traffic" tcpsink "$addr" "$port" "$bg_limit" || return 0
    sink=$bg_pid
    errors=$(snmp_counter "$receiver" Tcp InCsumErrors)
    retrans=$(snmp_counter "$sender" Tcp RetransSegs)
    segs=$(snmp_counter "$sender" Tcp OutSegs)
    in_ns "$sender" "$py" "$traffic" tcpbulk "$addr" "$port" "$secs" "$bg_limit" > "$work/$name-client" 2>&1
    # The sender is done once the receiver has read everything and closed.
    poll_until "$arrival_limit" has_lines "$name" '^tcpsink: ' || true
    bg_end "$sink"
    errors=$(($(snmp_counter "$receiver" Tcp InCsumErrors) - errors))
    retrans=$(($(snmp_counter "$sender" Tcp RetransSegs) - retrans))
    segs=$(($(snmp_counter "$sender" Tcp OutSegs) - segs))
    echo "  $name: $(cat "$work/$name-client"); receiver checksum errors $errors," \
        "segments sent $segs, retransmitted $retrans"
    sed -n 's/^tcpbulk: .* \([0-9.]*\) Mbit\/s$/\1/p' "$work/$name-client" > "$work/$name.mbit"
    sent=$(sed -n 's/^tcpbulk: sent \([0-9]*\) bytes .*/\1/p' "$work/$name-client")
    if [ "${sent:-0}" -gt 0 ] &&
        has_lines "$name" "^tcpsink: connection from $source:[0-9]+, received $sent bytes$"; then
        pass "$name: all $sent bytes to port $port delivered from $source"
    else
        fail "$name: ${sent:-no} bytes sent to port $port, want them all from $source: $(tr '\n' ' ' < "$work/$name")"
    fi
    if [ "$errors" = 0 ]; then
        pass "$name: no segment arrived with a bad checksum"
    else
        fail "$name: $errors segments arrived with bad checksums (TcpInCsumErrors)"
    fi
    if [ $((retrans * 20)) -le "$segs" ]; then
        pass "$name: $retrans of $segs segments retransmitted"
    else
        fail "$name: $retrans of $segs segments retransmitted (RetransSegs), more than one in 20"
    fi
}

# goodput_abba NAME SENDER RECEIVER ADDR PLAIN_PORT PLAIN_SOURCE RULE_PORT
# RULE_SOURCE TEXT: four bulk uploads on one path, to a port no rule
# matches and to the rule's, in the order plain, rule, rule, plain
# (NAME-plain1, NAME-rule1, NAME-rule2, NAME-plain2), so that a machine
# that speeds up or slows down over the four weighs on both sides alike;
# then expect_goodput.
goodput_abba() {
    local name=$1 sender=$2 receiver=$3 addr=$4
    bulk_upload "$name-plain1" "$sender" "$receiver" "$addr" "$5" "$6"
    bulk_upload "$name-rule1" "$sender" "$receiver" "$addr" "$7" "$8"
    bulk_upload "$name-rule2" "$sender" "$receiver" "$addr" "$7" "$8"
    bulk_upload "$name-plain2" "$sender" "$receiver" "$addr" "$5" "$6"
    expect_goodput "$name" "$9"
}

# expect_goodput NAME TEXT: the goodput of the two uploads through the rule
# ($work/NAME-rule1.mbit and -rule2), added up, is at least $goodput_min
# times that of the two without it (-plain1 and -plain2).  Each upload
# sends for a second or more, so a stall of a tenth of a second on a busy
# host moves the share by a tenth at most.
expect_goodput() {
    local name=$1 text=$2 part value figures="" ratio
    local -A mbit=()
    for part in plain1 rule1 rule2 plain2; do
        value=$(cat "$work/$name-$part.mbit" 2> /dev/null) || true
        if [ -z "$value" ]; then
            fail "$text: no goodput of $name-$part"
            return 0
        fi
        mbit[$part]=$value
        figures+=" $value"
    done
    ratio=$(awk -v p1="${mbit[plain1]}" -v r1="${mbit[rule1]}" -v r2="${mbit[rule2]}" -v p2="${mbit[plain2]}" \
        'BEGIN { if (p1 + p2 > 0) printf "%.3f", (r1 + r2) / (p1 + p2); else print 0 }')
    if awk -v r="$ratio" -v min="$goodput_min" 'BEGIN { exit !(r >= min) }'; then
        pass "$text: through the rule $ratio times the goodput without it (at least $goodput_min;" \
            "Mbit/s plain, rule, rule, plain:$figures)"
    else
        fail "$text: through the rule $ratio times the goodput without it (want at least $goodput_min;" \
            "Mbit/s plain, rule, rule, plain:$figures)"
    fi
}
