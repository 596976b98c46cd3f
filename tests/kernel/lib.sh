# What the real-kernel tests (tests/kernel/*.sh), the limit benchmarks
# (bench/limits/*.sh) and the demo (scripts/demo.sh) share, written once:
# how a script starts (a private mount namespace, the marker a guest run
# looks for), its temporary directory and clean-up, the test network
# (network namespaces joined by veth pairs), commands in a namespace, the
# engine started as its parent service starts it, background helpers, and
# the verdict lines.  Sourced:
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
base_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
failures=0
pids=()
netns_made=()
work=""
# The limit of background listeners and captures (they end earlier, at
# bg_stop), and how long bg_stop waits for the last packets.
bg_limit=300
settle=2

# ------------------------------------------------------------ how it starts

# private_mounts "$@": runs the calling script again, with the same
# arguments, in a private mount namespace of its own (once: the re-run
# goes on past this call).  What it mounts then (a namespace's /sys, the
# engine's BPF filesystem, namespace handles) is seen by it and its
# children only, and goes when it ends.
private_mounts() {
    if [ "${TESSARO_PRIVATE_MOUNTS:-}" = 1 ]; then
        unset TESSARO_PRIVATE_MOUNTS
        return 0
    fi
    exec env TESSARO_PRIVATE_MOUNTS=1 unshare --mount --propagation private bash "$0" "$@"
}

# mark_started: in a guest, the line that tells guest/guest_test.sh that
# the script started: a guest that ends without a status after it is a
# failure, not a guest that did not boot.
mark_started() {
    if [ "${IN_GUEST:-}" = 1 ]; then echo "kernel-test: started in guest"; fi
}

# test_begin NAME: the script's temporary directory $work
# (/tmp/tessaro-NAME.XXXXXX), and its clean-up when it exits, also on
# failure or interruption: background helpers ended, namespaces removed,
# $work removed.
test_begin() {
    work=$(mktemp -d "/tmp/tessaro-$1.XXXXXX") || die "cannot create a temporary directory"
    trap test_cleanup EXIT
    trap 'exit 130' INT TERM
}

test_cleanup() {
    bg_stop 0
    netns_remove
    if [ -n "$work" ]; then rm -rf "$work"; fi
}

# engine_test_begin NAME "$@": how a script that runs the engine starts:
# again in a private mount namespace (private_mounts), the guest marker,
# test_begin NAME, and the names of its two namespaces for netns_add: $eng
# (NAME-engine-<pid>, the engine's host) and $remote (NAME-remote-<pid>,
# the other end of its veth pairs).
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

# ----------------------------------------------------------------- network

# netns_add NAME...: network namespaces with lo up, removed at exit (or by
# netns_remove).  Names say what a namespace is: <test>-<role>-<pid>.
netns_add() {
    local ns
    for ns in "$@"; do
        ip netns add "$ns" || die "cannot create network namespace $ns"
        netns_made+=("$ns")
        ip -n "$ns" link set lo up || die "cannot set lo up in $ns"
    done
}

netns_remove() {
    local ns
    for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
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
    ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up || die "cannot set veth $2/$5 up"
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

# sysfs_of NS: mounts NS's sysfs on /sys (after private_mounts): from here
# on /sys/class/net lists NS's devices, as the engine expects of its host,
# and /sys/fs/bpf is left unmounted for the engine's own mount step.
sysfs_of() {
    local shown want
    in_ns "$1" mount -t sysfs sysfs /sys || die "cannot mount the sysfs of namespace $1"
    shown=$(ls /sys/class/net | sort | tr '\n' ' ')
    want=$(ip -n "$1" -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
    [ "$shown" = "$want" ] || die "/sys/class/net shows '$shown', not namespace $1's '$want'"
}

# snmp_counter NS PROTO NAME: a counter of NS's /proc/net/snmp (e.g. Tcp
# InCsumErrors).
snmp_counter() {
    in_ns "$1" awk -v proto="$2:" -v name="$3" '$1 == proto && !seen { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
        $1 == proto { print $col[name] }' /proc/net/snmp
}

# ------------------------------------------------------------------ engine

# engine_prepare PREFIX: the install tree's engine ($engine) and its launch
# key, as the parent service writes it before a start: a fresh random token
# ($engine_token) in PREFIX/runtime/.engine.key, readable by root alone.
engine_prepare() {
    engine=$1/bin/tessaro-bpf
    mkdir -p "$1/runtime" && chmod 700 "$1/runtime" || die "cannot create $1/runtime"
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
# it), for `wait` and for /proc.
engine_apply() {
    local background=0 launch
    if [ "$1" = -b ]; then background=1; shift; fi
    launch=(nsenter --net="/run/netns/$1" env -i PATH="$2" "${@:3}" TESSARO_INTERNAL_CALL=1
            TESSARO_ENGINE_TOKEN="$engine_token" "$engine" apply)
    if [ "$background" = 1 ]; then
        # <&0: a background job's standard input is /dev/null unless named.
        "${launch[@]}" <&0 &
        engine_pid=$!
    else
        "${launch[@]}"
    fi
}

# ------------------------------------------------------ background helpers

# bg_run NS NAME CMD...: CMD in namespace NS in the background, its output
# in $work/NAME, ended by bg_stop (at the latest at exit).  nsenter execs
# CMD: the pid kept is CMD's own.
bg_run() {
    local ns=$1 name=$2
    shift 2
    nsenter --net="/run/netns/$ns" "$@" > "$work/$name" 2>&1 &
    pids+=($!)
}

# bg_start NS NAME CMD...: bg_run, then waits for CMD's "ready" line
# (traffic.py's listeners) or "cap: listening" (csumcap.py); a failure when
# neither comes within 60 s.  Process start-up in a guest takes seconds, so
# listeners and captures run with a long limit ($bg_limit) and bg_stop ends
# them once the senders are done; they print every datagram, connection
# and packet at once.
bg_start() {
    local name=$2 i
    bg_run "$@"
    for i in $(seq 600); do
        if grep -sqE '^(ready|cap: listening)' "$work/$name"; then return 0; fi
        sleep 0.1
    done
    fail "$name did not start: $(cat "$work/$name")"
    return 1
}

# bg_stop [SECS]: waits SECS (default $settle) for the last packets, then
# ends every background helper.
bg_stop() {
    local p
    sleep "${1:-$settle}"
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}

# ----------------------------------------------------------------- traffic

# expect_datagrams NAME COUNT SOURCE TEXT: traffic.py's udprecv in
# $work/NAME got COUNT datagrams, all from SOURCE (IP:PORT, a regular
# expression).
expect_datagrams() {
    local n others
    n=$(grep -c "^udprecv: from $3 " "$work/$1")
    others=$(grep '^udprecv: from' "$work/$1" | grep -v "^udprecv: from $3 ")
    if [ "$n" = "$2" ] && [ -z "$others" ]; then pass "$4"; else fail "$4: $(tr '\n' ' ' < "$work/$1")"; fi
}

# bulk_upload NAME SENDER RECEIVER ADDR PORT BYTES SOURCE: BYTES over TCP
# from namespace SENDER to ADDR:PORT in RECEIVER, which must get them all
# from SOURCE and no segment with a bad checksum; $work/NAME.mbit gets the
# goodput (for expect_goodput).
bulk_upload() {
    local name=$1 sender=$2 receiver=$3 addr=$4 port=$5 bytes=$6 source=$7 errors retrans
    bg_start "$receiver" "$name" "$py" "$traffic" tcpsink "$addr" "$port" "$bg_limit"
    errors=$(snmp_counter "$receiver" Tcp InCsumErrors)
    retrans=$(snmp_counter "$sender" Tcp RetransSegs)
    in_ns "$sender" "$py" "$traffic" tcpbulk "$addr" "$port" "$bytes" "$bg_limit" > "$work/$name-client" 2>&1
    bg_stop
    errors=$(($(snmp_counter "$receiver" Tcp InCsumErrors) - errors))
    retrans=$(($(snmp_counter "$sender" Tcp RetransSegs) - retrans))
    echo "  $name: $(cat "$work/$name-client"); receiver checksum errors $errors, retransmitted segments $retrans"
    sed -n 's/.* \([0-9.]*\) Mbit\/s$/\1/p' "$work/$name-client" > "$work/$name.mbit"
    if grep -qE "^tcpsink: connection from $source:[0-9]+, received $bytes bytes" "$work/$name"; then
        pass "$name: $bytes bytes to port $port delivered from $source"
    else
        fail "$name: $bytes bytes to port $port, want them from $source: $(tr '\n' ' ' < "$work/$name")"
    fi
    if [ "$errors" = 0 ]; then
        pass "$name: no segment arrived with a bad checksum"
    else
        fail "$name: $errors segments arrived with bad checksums (TcpInCsumErrors)"
    fi
}

# expect_goodput RULE PLAIN MIN TEXT: the goodput of bulk uploads through a
# rule against the same uploads without it.  $work/RULE<i>.mbit and
# $work/PLAIN<i>.mbit hold round i's, the two uploads of a round run one
# after the other.  Passes when the median over the rounds of RULE<i> /
# PLAIN<i> is at least MIN.  Rounds are compared in pairs and by their
# median, not by each side's best: on a busy host, and in an emulated guest
# above all, the machine's speed drifts from round to round and single
# rounds run far above or below the rest.  A checksum seed left stale by a
# rule costs far more than any of that (goodput below a hundredth of the
# plain one).
expect_goodput() {
    local rule=$1 plain=$2 min=$3 text=$4 i ratios="" rounds="" r p median
    for i in $(seq 1 20); do
        [ -s "$work/$rule$i.mbit" ] && [ -s "$work/$plain$i.mbit" ] || continue
        r=$(cat "$work/$rule$i.mbit") p=$(cat "$work/$plain$i.mbit")
        ratios+="$(awk -v r="$r" -v p="$p" 'BEGIN { if (p > 0) printf "%.3f", r / p; else print 0 }')"$'\n'
        rounds+=" $r/$p"
    done
    median=$(sort -g <<< "$ratios" | awk 'NF { v[++n] = $1 }
        END { if (n) print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }')
    if [ -n "$median" ] && awk -v m="$median" -v min="$min" 'BEGIN { exit !(m >= min) }'; then
        pass "$text: through the rule $median times the goodput without it (at least $min; Mbit/s by round:$rounds)"
    else
        fail "$text: through the rule '$median' times the goodput without it (want at least $min; Mbit/s by round:$rounds)"
    fi
}
