#!/bin/bash
# scripts/demo.sh: see tessaro-bpf at work in a throw-away sandbox.
#
# Run as root on Debian 12 or 13:
#
#     sudo scripts/demo.sh
#
# What it does:
#   1. installs the build and run-time packages (apt-get; set
#      TESSARO_DEMO_SKIP_INSTALL=1 when they are already there);
#   2. builds the engine and its BPF objects, the XDP program and the egress
#      filters' checksum action (release), in build-demo/;
#   3. installs them into a temporary prefix <tmp>/opt/tessaro;
#   4. creates two network namespaces joined by veth pairs: the engine's
#      ("engine", interfaces eth0 and eth1) and a remote peer ("remote");
#      everything below runs in a private mount namespace with its own BPF
#      filesystem and the engine namespace's /sys (or, when the host kernel
#      lacks what the egress filters need, in a throw-away guest kernel;
#      see TESSARO_DEMO_KERNEL);
#   5. runs `tessaro-bpf apply` the way the parent service does (launch
#      marker and token in the environment, key file in the runtime
#      directory, rules on standard input) and shows what is now in the
#      kernel: XDP attachments, the pinned program and map (decoded), the
#      egress filters with the checksum action they share, and the state
#      file;
#   6. proves the ingress rewrite with real packets and, where the kernel has
#      the flower classifier, the whole round trip: a request leaves through
#      the egress filter with the rule's source address and the reply comes
#      back through the XDP program to the application's address;
#   7. applies a smaller rule set to show that the engine removes what the
#      previous run installed;
#   and removes everything it created when it ends, also on failure.
#
# The host's own interfaces, routes and mounts are never touched: every
# address lives inside the two namespaces, and the BPF filesystem is only
# mounted inside the private mount namespace.
#
# Environment:
#   TESSARO_DEMO_SKIP_INSTALL=1   do not run apt-get
#   TESSARO_DEMO_TC=auto|real|record
#       auto (default): use the real tc when the kernel has the flower
#       classifier and the pedit/csum actions, otherwise put a recording
#       stand-in for tc first on PATH that passes `tc qdisc` through to the
#       real tc and records `tc filter` commands without installing them;
#       real: always the real tc (on a kernel without flower the report then
#       shows the kernel's refusal per interface);
#       record: always the recording stand-in.
#   TESSARO_DEMO_KERNEL=auto|host|guest
#       auto (default): the sandbox uses the host's kernel when it has the
#       flower classifier and the pedit/csum actions the egress filters need;
#       otherwise it runs in a throw-away guest kernel (tests/kernel/guest/guest.sh:
#       QEMU with Debian's own kernel, or user-mode Linux where QEMU is
#       missing; TESSARO_GUEST=auto|vm|uml chooses), where the egress filters
#       are real; host / guest: force one or the other.
#   TESSARO_DEMO_BUILD_DIR        build directory (default <repo>/build-demo)
# shellcheck source-path=SCRIPTDIR
set -Eeuo pipefail

# Everything the demo creates inside the namespaces.
ENG_IF0_ADDR=10.77.1.1     # engine eth0 (the host's own address towards the peer)
REM_IF0_ADDR=10.77.1.2     # remote r0
ENG_IF1_ADDR=10.77.2.1     # engine eth1
REM_IF1_ADDR=10.77.2.2     # remote r1
SERVICE_ADDR=203.0.113.10  # a remote service, on remote's lo
SERVICE2_ADDR=203.0.113.20 # another remote service, on remote's lo
NAT_ADDR=192.0.2.50        # rule 1's source_ip: the address egress writes
NAT2_ADDR=192.0.2.51       # rule 2's source_ip
SERVICE_PORT=5353          # rule 1's match_port
APP_PORT=9000              # the local application's UDP port

if [ -t 1 ]; then BOLD=$'\e[1m'; DIM=$'\e[2m'; RESET=$'\e[0m'; else BOLD=; DIM=; RESET=; fi
step() { printf '\n%s==> %s%s\n' "$BOLD" "$*" "$RESET"; }
say() { printf '    %s\n' "$*"; }
indent() { sed 's/^/    /'; }

SELF=$(readlink -f "$0")
HELPERS=$(dirname "$SELF")/demo_helpers.py
# The namespaces and the engine's launch, as the kernel tests have them.
# shellcheck source=../tests/kernel/lib.sh
. "$(dirname "$SELF")/../tests/kernel/lib.sh"
# shellcheck source=checkout_owner.sh
. "$(dirname "$SELF")/checkout_owner.sh"
# A demo that cannot go on says so on standard error, not as a test verdict.
die() { printf '%sdemo: %s%s\n' "$BOLD" "$*" "$RESET" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Stage 1 (host): packages, build, install, then the sandbox.

stage_host() {
    [ "$(id -u)" = 0 ] || die "run as root (the engine and the namespaces need it): sudo $0"
    local repo
    repo=$(cd "$(dirname "$SELF")/.." && pwd)
    local build_dir=${TESSARO_DEMO_BUILD_DIR:-$repo/build-demo}

    step "1. Packages"
    if [ "${TESSARO_DEMO_SKIP_INSTALL:-0}" = 1 ]; then
        say "skipped (TESSARO_DEMO_SKIP_INSTALL=1)"
    else
        command -v apt-get >/dev/null || die "apt-get not found: this demo expects Debian 12 or 13 (or set TESSARO_DEMO_SKIP_INSTALL=1)"
        say "scripts/deps.sh (the packages CI installs)"
        local deps_log
        deps_log=$(mktemp /tmp/tessaro-demo-deps.XXXXXX)
        "$repo/scripts/deps.sh" </dev/null >"$deps_log" 2>&1 ||
            { cat "$deps_log"; rm -f "$deps_log"; die "installing the packages failed"; }
        rm -f "$deps_log"
        say "done"
    fi
    local tool
    for tool in cmake ninja clang ip tc bpftool ethtool python3 unshare mountpoint; do
        command -v "$tool" >/dev/null || die "$tool not found (install the packages or unset TESSARO_DEMO_SKIP_INSTALL)"
    done

    step "2. Build (release) in ${build_dir#"$repo"/}"
    mkdir -p "$build_dir"
    cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTESSARO_BENCHMARKS=OFF >"$build_dir/demo-configure.log" 2>&1 ||
        { cat "$build_dir/demo-configure.log"; die "cmake configure failed"; }
    rm -f "$build_dir/demo-configure.log"
    if ! cmake --build "$build_dir" --target tessaro-bpf tessaro-status xdp_ingress_object \
        egress_csum_object man_pages \
        >"$build_dir/demo-build.log" 2>&1; then
        cat "$build_dir/demo-build.log"
        die "build failed"
    fi
    tail -n 1 "$build_dir/demo-build.log" | indent
    say "engine: ${build_dir#"$repo"/}/tessaro-bpf, BPF objects: ${build_dir#"$repo"/}/bpf/xdp_ingress.o" \
        "and egress_csum.o"
    rm -f "$build_dir/demo-build.log"

    WORK=$(mktemp -d /tmp/tessaro-demo.XXXXXX)
    netns_dir_existed=1
    [ -d /run/netns ] || netns_dir_existed=0
    # The sandbox removes its namespaces itself; this removes the files and,
    # if the demo created it, the then empty /run/netns directory.
    trap host_cleanup EXIT

    step "3. Install into a temporary prefix"
    local prefix=$WORK/opt/tessaro
    cmake --install "$build_dir" --prefix "$prefix" 2>&1 | sed "s|$WORK|<tmp>|" | indent
    [ -x "$prefix/bin/tessaro-bpf" ] || die "no engine at $prefix/bin/tessaro-bpf"
    [ -f "$prefix/bpf/xdp_ingress.o" ] || die "no XDP object at $prefix/bpf/xdp_ingress.o"
    [ -f "$prefix/bpf/egress_csum.o" ] || die "no checksum action object at $prefix/bpf/egress_csum.o"
    say "(<tmp> = $WORK)"
    # Run with sudo, the build tree goes back to the checkout's owner.
    give_to_checkout_owner "$repo" "$build_dir"

    export TESSARO_DEMO_WORK=$WORK TESSARO_DEMO_PREFIX=$prefix

    local where=${TESSARO_DEMO_KERNEL:-auto}
    local guest=$repo/tests/kernel/guest/guest.sh which
    if [ "$where" = auto ]; then
        where=host
        if ! flower_probe /dev/null; then
            if which=$("$guest" --which); then
                where=guest
            else
                say "this kernel has no flower classifier and no guest can run here ($which):"
                say "the sandbox stays on the host kernel, with tc filters recorded, not installed"
            fi
        fi
    fi
    case $where in
    host) ;;
    guest)
        which=$("$guest" --which) || die "no guest kernel can run here: $which"
        step "The sandbox runs in a throw-away guest kernel"
        say "This host's kernel has no flower classifier and no pedit/csum actions, which the"
        if [ "$which" = vm ]; then
            say "engine's egress filters need; Debian's own kernel has them: it boots under QEMU"
            say "(fetched once into a cache, not installed)."
        else
            say "engine's egress filters need; the user-mode Linux kernel has them."
        fi
        say "The guest boots this host's own files read-only (its writes are thrown away), has"
        say "no network device to the host and runs the same steps as on the host."
        say "(TESSARO_DEMO_KERNEL=host runs them on the host kernel instead.)"
        local log=$WORK/guest.out status=0
        "$guest" -t 900 -e TESSARO_DEMO_WORK="$WORK" -e TESSARO_DEMO_PREFIX="$prefix" \
            -e TESSARO_DEMO_TC="${TESSARO_DEMO_TC:-auto}" -e TESSARO_DEMO_GUEST=1 \
            "$SELF" __sandbox 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
        if [ "$status" = 125 ] && ! grep -q '==> 4\.' "$log"; then
            say "the guest did not boot (status 125): falling back to the host kernel"
        else
            return "$status"
        fi ;;
    *) die "TESSARO_DEMO_KERNEL must be auto, host or guest" ;;
    esac
    bash "$SELF" __sandbox
}

# flower_probe ERRFILE: whether this kernel takes an egress flower filter
# with the pedit and csum actions, tried on the loopback device of a network
# namespace that exists only for the probe; tc's refusal goes to ERRFILE.
flower_probe() {
    unshare --net bash -c 'ip link set lo up && tc qdisc add dev lo clsact &&
        tc filter add dev lo egress protocol ip pref 1 flower dst_ip 192.0.2.1 \
            action pedit ex munge ip src set 192.0.2.2 pipe csum ip' >/dev/null 2>"$1"
}

host_cleanup() {
    local status=$?
    rm -rf -- "$WORK" && say "removed <tmp> ($WORK)"
    if [ "$netns_dir_existed" = 0 ]; then rmdir /run/netns 2>/dev/null || true; fi
    if [ "$status" = 0 ]; then say "demo finished; nothing of it is left on this host"; fi
    exit "$status"
}

# ---------------------------------------------------------------------------
# Stage 2 (private mount namespace): namespaces, interfaces, the engine
# namespace's /sys.

stage_sandbox() {
    # A private mount namespace: nothing mounted from here on (namespace
    # handles, the BPF filesystem, the engine namespace's /sys) is visible
    # on the host, and all of it disappears with the sandbox.
    private_mounts __sandbox
    ENG=tessaro-demo-engine-$$
    REM=tessaro-demo-remote-$$
    trap sandbox_cleanup EXIT
    export TESSARO_DEMO_ENG=$ENG TESSARO_DEMO_REM=$REM

    step "4. Sandbox: network namespaces '$ENG' and '$REM'${TESSARO_DEMO_GUEST:+ (in the guest)}"
    netns_add "$ENG" "$REM"
    # veth makes each pair inside the engine namespace, so no interface
    # ever appears on the host, even for a moment.
    veth "$ENG" eth0 "$ENG_IF0_ADDR/24" "$REM" r0 "$REM_IF0_ADDR/24"
    veth "$ENG" eth1 "$ENG_IF1_ADDR/24" "$REM" r1 "$REM_IF1_ADDR/24"
    ip -n "$ENG" addr add "$NAT_ADDR/32" dev lo
    ip -n "$ENG" addr add "$NAT2_ADDR/32" dev lo
    ip -n "$ENG" route add 203.0.113.0/24 via "$REM_IF0_ADDR" dev eth0
    ip -n "$REM" addr add "$SERVICE_ADDR/32" dev lo
    ip -n "$REM" addr add "$SERVICE2_ADDR/32" dev lo
    ip -n "$REM" route add 192.0.2.0/24 via "$ENG_IF0_ADDR" dev r0
    # Full checksums from the sender, so that a delivered datagram proves
    # that the rewritten packet's checksums are right.
    offload_off "$REM" r0 r1
    say "$ENG: eth0 $ENG_IF0_ADDR/24, eth1 $ENG_IF1_ADDR/24, lo $NAT_ADDR $NAT2_ADDR"
    say "$REM: r0 $REM_IF0_ADDR/24 (peer of eth0), r1 $REM_IF1_ADDR/24 (peer of eth1), lo $SERVICE_ADDR $SERVICE2_ADDR"
    say "route in $REM: 192.0.2.0/24 via $ENG_IF0_ADDR (replies to the rules' source addresses reach eth0)"

    # From here on /sys shows the engine namespace's devices; the engine
    # mounts the BPF filesystem on it itself.  nsenter keeps this mount
    # namespace, so the engine stage and every engine run share that /sys.
    sysfs_of "$ENG"
    in_ns "$ENG" bash "$SELF" __engine
}

sandbox_cleanup() {
    local status=$?
    step "Cleanup"
    if ip netns del "$ENG" 2>/dev/null; then
        say "removed namespace $ENG (with eth0, eth1, their XDP program and filters)"
    fi
    if ip netns del "$REM" 2>/dev/null; then say "removed namespace $REM"; fi
    say "the BPF filesystem and the engine namespace's /sys go with the sandbox's mount namespace"
    exit "$status"
}

# ---------------------------------------------------------------------------
# Stage 3 (inside the engine namespace).

DEMO_FAILURES=0
PIN_DIR=/sys/fs/bpf/tessaro
MAP_PIN=$PIN_DIR/maps/ingress_rules
PROG_PIN=$PIN_DIR/xdp_ingress_prog

# send_reply SPORT TEXT EXPECTED: from the remote service address and port
# SPORT to rule 1's source address; prints which local socket got it and
# whether that is the EXPECTED address.
send_reply() {
    local sport=$1 text=$2 expected=$3 ready=$work/receiver.ready sent=$work/receiver.sent out=$work/receiver.out
    rm -f "$ready" "$sent"
    bg_run "$TESSARO_DEMO_ENG" receiver.out "$py" "$HELPERS" receive "$APP_PORT" "$ready" "$sent" "$ENG_IF0_ADDR" "$NAT_ADDR"
    poll_until "$start_limit" test -e "$ready" || die "the receiver did not start: $(cat "$out")"
    say "remote sends UDP $SERVICE_ADDR:$sport -> $NAT_ADDR:$APP_PORT  ($text)"
    in_ns "$TESSARO_DEMO_REM" "$py" "$HELPERS" send "$SERVICE_ADDR" "$sport" "$NAT_ADDR" "$APP_PORT" "$text"
    touch "$sent"
    bg_wait "$bg_pid" || true
    if grep -q "^socket bound to $expected:$APP_PORT received" "$out"; then
        say "  $(cat "$out")  [as expected]"
    else
        say "  $(cat "$out")  [UNEXPECTED: should have reached $expected]"
        DEMO_FAILURES=$((DEMO_FAILURES + 1))
    fi
}

# round_trip: the local application on eth0's address talks to the remote
# service.  The egress filter gives the request rule 1's source address; the
# service answers that address; the XDP program hands the answer back to
# the application's address.
round_trip() {
    local ready=$work/service.ready out=$work/service.out
    rm -f "$ready"
    # Full checksums on the way out too: the csum action must get them right.
    offload_off "$TESSARO_DEMO_ENG" eth0
    bg_run "$TESSARO_DEMO_REM" service.out "$py" "$HELPERS" serve-once "$SERVICE_ADDR" "$SERVICE_PORT" "$ready"
    local service=$bg_pid
    poll_until "$start_limit" test -e "$ready" || die "the service did not start: $(cat "$out")"
    say "application on $ENG_IF0_ADDR:40000 sends to $SERVICE_ADDR:$SERVICE_PORT"
    local answer status=0
    answer=$("$py" "$HELPERS" ask "$ENG_IF0_ADDR" 40000 "$SERVICE_ADDR" "$SERVICE_PORT" "request") || status=$?
    bg_wait "$service" || true
    say "  remote: $(cat "$out")"
    say "  local:  $answer"
    if grep -q "from $NAT_ADDR:40000" "$out"; then
        say "  [as expected] the request left eth0 with source $NAT_ADDR (egress filter)"
    else
        say "  [UNEXPECTED] the request should have left with source $NAT_ADDR"
        DEMO_FAILURES=$((DEMO_FAILURES + 1))
    fi
    if [ "$status" = 0 ]; then
        say "  [as expected] the reply to $NAT_ADDR reached the application on $ENG_IF0_ADDR (XDP)"
    else
        say "  [UNEXPECTED] the reply did not reach the application"
        DEMO_FAILURES=$((DEMO_FAILURES + 1))
    fi
}

# run_engine PAYLOAD_FILE: runs the engine exactly as the parent service
# does and prints its report.
run_engine() {
    local payload=$1 out=$work/engine.out err=$work/engine.err status=0
    say "${DIM}env -i PATH=$ENGINE_PATH_SHOWN TESSARO_INTERNAL_CALL=1 TESSARO_ENGINE_TOKEN=<token> \\${RESET}"
    say "${DIM}    <tmp>/opt/tessaro/bin/tessaro-bpf apply < $(basename "$payload")${RESET}"
    engine_apply "$TESSARO_DEMO_ENG" "$ENGINE_PATH" <"$payload" >"$out" 2>"$err" || status=$?
    say "exit status: $status"
    if [ -s "$err" ]; then say "standard error:"; indent <"$err" | indent; fi
    [ "$status" = 0 ] || die "the engine failed"
    if [ "$(wc -l <"$out")" -gt 1 ]; then
        say "output of tools the engine ran with inherited streams:"
        head -n -1 "$out" | indent | indent
    fi
    say "report (standard output, one line):"
    tail -n 1 "$out" | indent | indent
    "$py" "$HELPERS" report "$payload" <"$out" | indent
}

show_kernel_state() {
    say "${BOLD}XDP attachments${RESET} (bpftool net show):"
    bpftool net show 2>/dev/null | sed "/^$/d" | indent | indent
    local dev
    for dev in eth0 eth1; do
        say "ip -d link show $dev:  $(ip -d link show dev "$dev" | grep -o 'prog/xdp id [0-9]*' || echo 'no XDP program')"
    done
    say "${BOLD}pinned objects${RESET} under $PIN_DIR:"
    (cd /sys/fs/bpf && find tessaro | sort) | indent | indent
    say "program: $(bpftool prog show pinned "$PROG_PIN" | head -n 1)"
    say "${BOLD}rule map${RESET} $MAP_PIN, decoded:"
    bpftool -j map dump pinned "$MAP_PIN" | "$py" "$HELPERS" decode-map | indent | indent
    say "${BOLD}egress${RESET}:"
    for dev in eth0 eth1; do
        say "tc qdisc on $dev: $(tc qdisc show dev "$dev" | grep clsact || echo 'no clsact')"
    done
    if [ -n "${TESSARO_DEMO_TC_LOG:-}" ]; then
        say "tc commands the engine ran (recorded by the stand-in; 'filter' commands were NOT installed):"
        sed 's/^/$ /' "$TESSARO_DEMO_TC_LOG" | indent | indent
        : >"$TESSARO_DEMO_TC_LOG"
    else
        for dev in eth0 eth1; do
            say "tc filter show dev $dev egress:"
            tc filter show dev "$dev" egress | indent | indent
        done
        # The engine pinned the action before the first filter; its pin went
        # with the pin directory's renewal, and the filters keep it loaded.
        say "checksum action shared by every filter (bpftool prog show name egress_csum):"
        bpftool prog show name egress_csum | indent | indent
    fi
    say "${BOLD}state file${RESET} <tmp>/opt/tessaro/runtime/source_ip_engine_state.json:"
    indent <"$TESSARO_DEMO_PREFIX/runtime/source_ip_engine_state.json" | indent
    echo
}

stage_engine() {
    work=$TESSARO_DEMO_WORK
    # The helpers still running when the stage ends (on failure) go with it.
    trap bg_stop EXIT
    # The launch key shared by the parent service and the engine.
    engine_prepare "$TESSARO_DEMO_PREFIX"
    say "key file: <tmp>/opt/tessaro/runtime/.engine.key (mode 0600, a fresh random token)"
    say "inside $TESSARO_DEMO_ENG: /sys/class/net lists: $(find /sys/class/net -mindepth 1 -maxdepth 1 -printf '%f ' | sort)"
    if mountpoint -q /sys/fs/bpf; then
        say "/sys/fs/bpf: a BPF filesystem is mounted"
    else
        say "/sys/fs/bpf: nothing mounted yet (the engine mounts it; the mount is private to the sandbox)"
    fi

    # tc: real or the recording stand-in.
    local mode=${TESSARO_DEMO_TC:-auto}
    local real_tc
    real_tc=$(command -v tc)
    ENGINE_PATH=$PATH
    ENGINE_PATH_SHOWN="\$PATH"
    FLOWER_OK=1
    if ! flower_probe "$work/probe.err"; then
        FLOWER_OK=0
        say "this kernel refuses the flower filter with pedit/csum actions:"
        say "  $(tr '\n' ' ' <"$work/probe.err")"
    fi
    if [ "$mode" = auto ]; then
        if [ "$FLOWER_OK" = 1 ]; then mode=real; else mode=record; fi
    fi
    case $mode in
    real)
        say "tc: the real $real_tc" ;;
    record)
        # The tests' recording stand-in for tc (tests/blackbox/stand_in.sh):
        # every call goes to its log; `tc filter ...` is reported as done,
        # everything else goes on to the real tc.
        tc_stand_in "$work/standin"
        printf '0\x1ftc filter\x1f\x1f\x1f\n0\x1ftc\x1f\x1f\x1fexec %q "$@"\n' "$real_tc" >"$work/standin/behaviour"
        TESSARO_DEMO_TC_LOG=$work/standin/calls
        : >"$TESSARO_DEMO_TC_LOG"
        ENGINE_PATH=$work/standin/bin:$PATH
        ENGINE_PATH_SHOWN="<tmp>/standin/bin:\$PATH"
        say "${BOLD}tc: a RECORDING STAND-IN is first on PATH${RESET} (<tmp>/standin/bin/tc): 'tc qdisc' goes to"
        say "the real tc (clsact is real); 'tc filter' commands are only recorded and reported"
        say "as done, so the report shows egress as installed although no filter exists."
        say "(TESSARO_DEMO_TC=real runs the real tc: the report then shows the kernel's refusal.)" ;;
    *) die "TESSARO_DEMO_TC must be auto, real or record" ;;
    esac

    cat >"$work/rules.json" <<EOF
{"version": 1, "rules": [
  {"id": 1, "label": "dns replies via $NAT_ADDR", "family": "ipv4", "protocol": "udp", "match_port": $SERVICE_PORT,
   "interface": "eth0", "destination_ip": "$SERVICE_ADDR", "source_ip": "$NAT_ADDR", "translate_ip": "$ENG_IF0_ADDR", "enabled": true},
  {"id": 2, "label": "https on every interface", "family": "ipv4", "protocol": "tcp", "match_port": 443,
   "interface": "", "destination_ip": "$SERVICE2_ADDR", "source_ip": "$NAT2_ADDR", "translate_ip": "", "enabled": true},
  {"id": 3, "label": "paused ping rule", "family": "ipv4", "protocol": "icmp", "match_port": 0,
   "interface": "eth1", "destination_ip": "203.0.113.30", "source_ip": "192.0.2.52", "translate_ip": "", "enabled": false},
  {"id": 4, "label": "an ipv6 rule", "family": "ipv6", "protocol": "tcp", "match_port": 22,
   "interface": "eth0", "destination_ip": "2001:db8::7", "source_ip": "2001:db8::5", "translate_ip": "", "enabled": true}
]}
EOF

    step "5. Before apply: a reply to $NAT_ADDR from port $SERVICE_PORT reaches $NAT_ADDR itself"
    send_reply "$SERVICE_PORT" "reply before apply" "$NAT_ADDR"

    step "6. tessaro-bpf apply, as the parent service runs it"
    say "rules (standard input):"
    indent <"$work/rules.json" | indent
    say "rule 1: egress to $SERVICE_ADDR leaves with source $NAT_ADDR; replies to $NAT_ADDR from"
    say "        udp port $SERVICE_PORT are rewritten back to $ENG_IF0_ADDR (translate_ip) on eth0"
    say "rule 2: no interface named, so every usable interface (eth0, eth1; lo is never used);"
    say "        translate_ip is blank, so replies are rewritten to destination_ip $SERVICE2_ADDR"
    echo
    run_engine "$work/rules.json"
    echo
    show_kernel_state

    step "7. After apply: the XDP program rewrites the reply on eth0"
    send_reply "$SERVICE_PORT" "reply after apply" "$ENG_IF0_ADDR"
    say "(a UDP socket only gets a datagram whose checksums are right: the sender"
    say " computed full checksums (tx offload off), the XDP program fixed them)"
    send_reply $((SERVICE_PORT + 1)) "from another port" "$NAT_ADDR"
    say "(port $((SERVICE_PORT + 1)) matches no entry: left untouched)"

    if [ "$mode" = real ] && [ "$FLOWER_OK" = 1 ]; then
        step "7b. The whole round trip: egress filter out, XDP program back in"
        round_trip
    fi

    step "8. A second apply with rule 1 only: what the first run installed is replaced"
    "$py" "$HELPERS" first-rule "$work/rules.json" "$work/rules-2.json"
    run_engine "$work/rules-2.json"
    echo
    show_kernel_state
    send_reply "$SERVICE_PORT" "reply after the second apply" "$ENG_IF0_ADDR"

    step "Result"
    if [ "$DEMO_FAILURES" = 0 ]; then
        say "every datagram reached the socket it should: the XDP program rewrote exactly the"
        say "replies that the engine's map entries describe"
        if [ "$mode" = real ] && [ "$FLOWER_OK" = 1 ]; then
            say "and the egress filter gave the application's request the rule's source address"
        fi
    else
        say "$DEMO_FAILURES datagram(s) did not reach the expected socket"
        exit 1
    fi
    if [ -n "${TESSARO_DEMO_TC_LOG:-}" ]; then
        say "egress: the tc filter commands above were recorded by the stand-in, not installed"
        [ "$FLOWER_OK" = 1 ] || say "(this kernel has no flower classifier and no pedit/csum actions)"
    elif [ "$FLOWER_OK" = 0 ]; then
        say "egress: this kernel has no flower classifier and no pedit/csum actions, so every"
        say "'tc filter add' failed and the report shows tc's message per interface; ingress"
        say "rewriting does not depend on it and works"
    fi
}

case ${1:-} in
__sandbox) stage_sandbox ;;
__engine) stage_engine ;;
"") stage_host ;;
-h | --help) sed -n '2,/^set -Eeuo/p' "$SELF" | sed '$d' | sed 's/^# \{0,1\}//' ;;
*) die "usage: $0 (no arguments; see $0 --help)" ;;
esac
