#!/bin/bash
# tessaro-status on a real kernel, after a real apply and after deliberate
# drift:
#
#   status_kernel.sh host|guest PREFIX [CAPTURE_DIR]
#
# PREFIX is an install tree (bin/tessaro-bpf, bin/tessaro-status, bpf/,
# runtime/), as install_and_run.sh makes it.  The namespace
# status-engine-<pid> (the engine's side, eth0 and eth1) is joined to
# status-remote-<pid> by two veth pairs.  The script runs in a private mount
# namespace in which /sys shows the engine namespace's devices, so the BPF
# filesystem the engine mounts and pins into stays for the status runs.
#
#   host  `tc` is a stand-in for the engine (this kernel has no flower,
#         pedit or csum), so no filter exists and tessaro-status, which reads
#         the real tc, finds every egress filter missing; the XDP program,
#         the map, its counters and bpftool are real.
#   guest nothing is stood in (run it in a guest kernel:
#         guest/guest_test.sh): the host matches the state after the apply.
#
# Then the host drifts: a filter deleted, a foreign one added at an engine
# preference and one put back as an older engine added it, without the
# checksum action (guest), a map entry deleted, eth1 recreated (which takes
# its XDP program and filters with it); tessaro-status must name each.
#
# At each step tessaro-status also writes its metrics file, and Debian's
# node exporter, unpacked by scripts/deps.sh (never installed: the package
# would start a service on this machine) and run in the engine namespace on
# 127.0.0.1 only, serves it through its textfile collector: its /metrics
# page must show the reading, the counters the traffic moved, the failed
# reading of a user without rights, and the drift.
#
# With CAPTURE_DIR, what tc, bpftool and tessaro-status printed at each
# step is kept there (the black-box fixtures of tests/status come from it).
# shellcheck source-path=SCRIPTDIR
set -u
mode=${1:?usage: status_kernel.sh host|guest PREFIX [CAPTURE_DIR]}
prefix=${2:?usage: status_kernel.sh host|guest PREFIX [CAPTURE_DIR]}
capture=${3:-}
case $mode in host|guest) ;; *) echo "unknown mode '$mode'"; exit 2 ;; esac

# shellcheck source=lib.sh
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
engine_test_begin status "$@"
status=$prefix/bin/tessaro-status
pin=/sys/fs/bpf/tessaro

# engine eth0 10.77.50.1/24 -- remote eth0 10.77.50.2/24
# engine eth1 10.77.51.1/24 -- remote eth1 10.77.51.2/24, remote lo 10.77.52.3/32
# The remote side sends replies to the rules' source addresses at the
# engine side's MAC addresses, as a router in front of the host would.
eth1_pair() {
    veth "$eng" eth1 10.77.51.1/24 "$remote" eth1 10.77.51.2/24
    ip -n "$remote" neigh replace 203.0.113.5 lladdr "$(mac_of "$eng" eth1)" dev eth1 nud permanent
}
netns_add "$eng" "$remote"
veth "$eng" eth0 10.77.50.1/24 "$remote" eth0 10.77.50.2/24
ip -n "$remote" addr add 10.77.52.3/32 dev lo
ip -n "$remote" route add 198.51.100.0/24 dev eth0
ip -n "$remote" neigh replace 198.51.100.7 lladdr "$(mac_of "$eng" eth0)" dev eth0 nud permanent
eth1_pair
ip -n "$remote" route add 203.0.113.0/24 dev eth1
ip -n "$eng" route add 10.77.52.3/32 via 10.77.51.2 dev eth1
sysfs_of "$eng"

tools_path=$base_path
if [ "$mode" = host ]; then
    tc_stand_in "$work/tc"
    tools_path=$work/tc/bin:$base_path
fi

engine_prepare "$prefix"

payload_json "$(rule_json 1 udp 5353 eth0 10.77.50.2 198.51.100.7 10.77.50.1)" \
    "$(rule_json 2 tcp 8080 eth0 10.77.50.2 198.51.100.8 10.77.50.1)" \
    "$(rule_json 3 "" 0 "" 10.77.52.3 203.0.113.5)" > "$work/payload.json"
want_report='[{"id":1,"message":"active","ok":true},{"id":2,"message":"active","ok":true},{"id":3,"message":"active","ok":true}]'

# apply_payload STEP FILE WANT VERDICT: the engine applies the rule set in
# FILE as its parent service would; its report must be WANT, else VERDICT
# (die or fail) with what it said.
apply_payload() {
    local step=$1 file=$2 want=$3 verdict=$4 rc=0 report
    report=$(engine_apply "$eng" "$tools_path" < "$file" 2> "$file.err") || rc=$?
    [ -s "$file.err" ] && sed 's/^/engine stderr: /' "$file.err"
    if [ "$rc" = 0 ] && [ "$report" = "$want" ]; then
        pass "${step}apply: $report"
    else
        "$verdict" "${step}apply: exit status $rc, report '$report'"
    fi
}
apply_payload "" "$work/payload.json" "$want_report" die
ifindex0=$(ifindex_of "$eng" eth0)

# A filter of someone else's below the engine's preferences: never the
# engine's business, in any output.
[ "$mode" = guest ] && { in_ns "$eng" tc filter add dev eth0 egress protocol ip pref 100 flower dst_ip 10.77.50.9 action pass ||
    die "cannot add the foreign filter"; }

# Traffic through both rewrites: replies from the remote side to the rules'
# sources (the XDP program's hits), and in the guest the engine side's own
# datagrams (the filters' counters).
in_ns "$remote" "$py" "$traffic" udpsend 10.77.50.2 5353 198.51.100.7 6000 3 > /dev/null
in_ns "$remote" "$py" "$traffic" udpsend 10.77.51.2 7000 203.0.113.5 6001 2 > /dev/null
if [ "$mode" = guest ]; then
    in_ns "$eng" "$py" "$traffic" udpsend 10.77.50.1 41000 10.77.50.2 5353 4 > /dev/null
    in_ns "$eng" "$py" "$traffic" udpsend 0.0.0.0 0 10.77.52.3 9999 2 > /dev/null
fi
# The XDP program counts a reply when it handles it, which may be after the
# sender is done: every reading below waits for the counts first.
hits_map=0
if [ -e "$pin/maps/ingress_hits" ]; then
    hits_map=1
    poll_until "$arrival_limit" hits_at_least "$pin/maps/ingress_hits" 3 "$ifindex0" 198.51.100.7 17 5353 ||
        fail "rule 1's entry on eth0 never counted the 3 replies: $(map_hits "$pin/maps/ingress_hits" "$ifindex0" 198.51.100.7 17 5353)"
    poll_until "$arrival_limit" hits_at_least "$pin/maps/ingress_hits" 2 "$(ifindex_of "$eng" eth1)" 203.0.113.5 0 0 ||
        fail "rule 3's entry on eth1 never counted the 2 replies"
fi

# keep STEP: what the tools and tessaro-status show now, in CAPTURE_DIR.
keep() {
    [ -n "$capture" ] || return 0
    local dir=$capture/$mode-$1 d
    mkdir -p "$dir"
    cp "$state_file" "$dir/state.json"
    for d in /sys/class/net/*; do echo "${d##*/} $(cat "$d/ifindex")"; done > "$dir/ifindex"
    in_ns "$eng" tc -j qdisc show > "$dir/tc-qdisc.json"
    for d in eth0 eth1; do in_ns "$eng" tc -s -j filter show dev "$d" egress > "$dir/tc-filter-$d.json"; done
    bpftool -j prog show pinned "$pin/xdp_ingress_prog" > "$dir/bpftool-prog.json"
    in_ns "$eng" bpftool -j net show > "$dir/bpftool-net.json"
    bpftool -j map dump pinned "$pin/maps/ingress_rules" > "$dir/bpftool-rules.json"
    [ -e "$pin/maps/ingress_hits" ] && bpftool -j map dump pinned "$pin/maps/ingress_hits" > "$dir/bpftool-hits.json"
    cp "$work/$1.table" "$work/$1.json" "$dir/"
}

# run_status STEP WANT_EXIT: tessaro-status as an operator runs it in the
# engine namespace, as
# a table and as JSON.
run_status() {
    local step=$1 want=$2 rc_table rc_json
    in_ns "$eng" env -i PATH="$base_path" "$status" > "$work/$step.table" 2> "$work/$step.err"
    rc_table=$?
    in_ns "$eng" env -i PATH="$base_path" "$status" --json > "$work/$step.json" 2>> "$work/$step.err"
    rc_json=$?
    echo "--- tessaro-status ($step, exit $rc_table)"
    cat "$work/$step.table" "$work/$step.err"
    echo "--- tessaro-status --json ($step, exit $rc_json)"
    cat "$work/$step.json"
    if [ "$rc_table" = "$want" ] && [ "$rc_json" = "$want" ] && [ ! -s "$work/$step.err" ]; then
        pass "$step: exit status $want, nothing on standard error"
    else
        fail "$step: exit status $rc_table (table) and $rc_json (JSON), want $want"
    fi
    keep "$step"
}

# expect_json STEP TEXT PYTHON: PYTHON, an expression over the document `s`,
# is true.
expect_json() {
    if "$py" -c 'import json, sys; s = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$work/$1.json" "$3"; then pass "$1: $2"; else fail "$1: $2 ($3)"; fi
}

# ------------------------------------------------------- metrics helpers
node_exporter=/var/cache/tessaro-deps/prometheus-node-exporter/usr/bin/prometheus-node-exporter
textfile_dir=$work/textfile
metrics_file=$textfile_dir/tessaro.prom
mkdir -p "$textfile_dir" && chmod 755 "$work" "$textfile_dir"

# write_metrics STEP WANT_EXIT PROGRAM [RUN_AS...]: PROGRAM --metrics-file
# under a creation mask of 077; it prints nothing.
write_metrics() {
    local step=$1 want=$2 program=$3 rc
    shift 3
    (umask 077 && in_ns "$eng" "$@" env -i PATH="$base_path" "$program" --metrics-file "$metrics_file") \
        > "$work/$step.metrics.out" 2> "$work/$step.metrics.err"
    rc=$?
    cat "$work/$step.metrics.err"
    if [ "$rc" = "$want" ] && [ ! -s "$work/$step.metrics.out" ]; then
        pass "$step: --metrics-file, exit status $want, nothing on standard output"
    else
        fail "$step: --metrics-file, exit status $rc (want $want), output '$(cat "$work/$step.metrics.out")'"
    fi
    if [ "$(find "$textfile_dir" -mindepth 1 -printf '%f %m\n')" = "tessaro.prom 644" ]; then
        pass "$step: the metrics file alone in its directory, mode 644 under umask 077"
    else
        fail "$step: the metrics directory holds '$(ls -lA "$textfile_dir")'"
    fi
}

node_exporter_up() {
    if [ ! -x "$node_exporter" ]; then
        fail "no node exporter at $node_exporter: sudo scripts/deps.sh unpacks Debian's prometheus-node-exporter there"
        return 1
    fi
    bg_run "$eng" node-exporter.log "$node_exporter" --web.listen-address=127.0.0.1:9100 --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$textfile_dir"
}

# read_page STEP: node exporter's /metrics page into STEP.page, once.
# shellcheck disable=SC2317  # called through poll_until
read_page() {
    in_ns "$eng" "$py" -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=30).read().decode())' \
        > "$work/$1.page" 2> /dev/null
}

# scrape STEP: node exporter's /metrics page into STEP.page (waiting for
# it to listen: start-up in the guest takes seconds).
scrape() {
    : > "$work/$1.page"
    [ -x "$node_exporter" ] || return 1
    poll_until "$start_limit" read_page "$1" && return 0
    fail "$1: no /metrics page from the node exporter"
    cat "$work/node-exporter.log"
    return 1
}

# expect_page STEP TEXT PYTHON: PYTHON is true of the page read with
# Debian's python3-prometheus-client, where v(NAME, **LABELS) is the value
# of the sample with exactly those labels (None when there is none), and
# `s` the JSON status of the same step (when there is one).
expect_page() {
    if "$py" -c 'import json, os, sys
from prometheus_client.parser import text_string_to_metric_families
samples = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
def v(name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))
s = json.load(open(sys.argv[2])) if os.path.exists(sys.argv[2]) else None
sys.exit(0 if eval(sys.argv[3]) else 1)' "$work/$1.page" "$work/$1.json" "$3"; then
        pass "$1: /metrics: $2"
    else
        fail "$1: /metrics: $2 ($3)"
        grep '^tessaro_\|^node_textfile' "$work/$1.page"
    fi
}

drift_kinds='sorted((d["kind"], d["rule_id"], d["interface"]) for d in s["drift"])'
pair_keys='[("1", "eth0"), ("2", "eth0"), ("3", "eth0"), ("3", "eth1")]'
pairs='[(p["rule_id"], p["interface"]) for p in s["pairs"]]'

run_status applied "$([ "$mode" = guest ] && echo 0 || echo 1)"
expect_json applied "the state's four pairs" "$pairs == [(1, 'eth0'), (2, 'eth0'), (3, 'eth0'), (3, 'eth1')]"
expect_json applied "the pinned program in driver mode on every pair's interface" \
    'all(p["xdp_ok"] and p["xdp"]["mode"] == "driver" for p in s["pairs"])'
expect_json applied "four map entries, each on an interface running the program" \
    'len(s["entries"]) == 4 and all(e["program_attached"] for e in s["entries"])'
if [ "$mode" = guest ]; then
    expect_json applied "the host matches" 's["matches"] and s["drift"] == []'
    expect_json applied "each pair's filter names its map entry" \
        'all(len(p["ingress"]) == 1 and p["ingress"][0]["present"] for p in s["pairs"]) and all(e["implied"] for e in s["entries"])'
    expect_json applied "rule 1's filter counted the engine side's 4 datagrams" \
        's["pairs"][0]["egress"]["packets"] == 4 and s["pairs"][0]["egress"]["filters"] == 1'
    expect_json applied "rule 1's entry: 198.51.100.7 udp 5353 -> 10.77.50.1" \
        's["pairs"][0]["ingress"][0] | {"hits": None} == {"source": "198.51.100.7", "protocol": 17, "port": 5353, "present": True, "rewrite": "10.77.50.1", "hits": None}'
    if [ "$hits_map" = 1 ]; then
        expect_json applied "rule 1's entry counted the remote side's 3 replies" 's["pairs"][0]["ingress"][0]["hits"]["packets"] == 3'
        expect_json applied "rule 3's entry on eth1 counted the remote side's 2 replies (and its answers to the engine side's datagrams)" 's["pairs"][3]["ingress"][0]["hits"]["packets"] >= 2'
    fi
else
    expect_json applied "every filter missing, nothing else" \
        "$drift_kinds == [('filter_missing', 1, 'eth0'), ('filter_missing', 2, 'eth0'), ('filter_missing', 3, 'eth0'), ('filter_missing', 3, 'eth1')]"
    if [ "$hits_map" = 1 ]; then
        expect_json applied "the replies counted: 3 on rule 1's entry, 2 on rule 3's on eth1" \
            'sorted((e["source"], e["interface"], e["hits"]["packets"]) for e in s["entries"]) == [("198.51.100.7", "eth0", 3), ("198.51.100.8", "eth0", 0), ("203.0.113.5", "eth0", 0), ("203.0.113.5", "eth1", 2)]'
    fi
fi
[ "$hits_map" = 1 ] || expect_json applied "no counter map: no counters anywhere" 'all(e["hits"] is None for e in s["entries"])'

write_metrics applied "$([ "$mode" = guest ] && echo 0 || echo 1)" "$status"
node_exporter_up
scrape applied
expect_page applied "the collector read the file without error; the reading succeeded" \
    'v("node_textfile_scrape_error") == 0 and v("tessaro_status_up") == 1 and v("tessaro_status_reading_timestamp_seconds") > 1.5e9'
expect_page applied "the drift points by kind as the JSON status counts them" \
    'all(v("tessaro_drift_points", kind=k) == sum(d["kind"] == k for d in s["drift"]) for k in ["interface_missing", "filter_missing", "filter_without_checksum_action", "entry_missing", "xdp_missing", "filter_unexplained", "entry_without_program", "xdp_unexplained"])'
expect_page applied "every pair's XDP program and map entry present" \
    'all(v("tessaro_xdp_present", rule_id=r, interface=i) == 1 and v("tessaro_ingress_entry_present", rule_id=r, interface=i) == ('"$([ "$mode" = guest ] && echo 1 || echo 0)"') for r, i in '"$pair_keys"')'
if [ "$mode" = guest ]; then
    expect_page applied "every filter present; rule 1's filter counted the engine side's 4 datagrams" \
        'all(v("tessaro_egress_filter_present", rule_id=r, interface=i) == 1 for r, i in '"$pair_keys"') and v("tessaro_egress_packets_total", rule_id="1", interface="eth0") == 4 and v("tessaro_egress_bytes_total", rule_id="1", interface="eth0") > 0'
    [ "$hits_map" = 1 ] && expect_page applied "the hit counters the replies moved: 3 on rule 1 (eth0), at least 2 on rule 3 (eth1)" \
        'v("tessaro_ingress_hits_packets_total", rule_id="1", interface="eth0") == 3 and v("tessaro_ingress_hits_bytes_total", rule_id="1", interface="eth0") > 0 and v("tessaro_ingress_hits_packets_total", rule_id="3", interface="eth1") >= 2'
else
    # A pair's entry, and with it its hits, is known through its filter.
    expect_page applied "no filter on this kernel: none present, no egress counters, no hits known" \
        'all(v("tessaro_egress_filter_present", rule_id=r, interface=i) == 0 and v("tessaro_egress_packets_total", rule_id=r, interface=i) is None and v("tessaro_ingress_hits_packets_total", rule_id=r, interface=i) is None for r, i in '"$pair_keys"')'
fi

# Without BPF rights it cannot tell: one line on standard error, status 2.
# (The copy lies where an unprivileged user may run it; its runtime
# directory does not exist, which reads as an empty state.)
mkdir -p "$work/unprivileged/bin" && chmod 755 "$work" "$work/unprivileged" "$work/unprivileged/bin"
install -m 755 "$status" "$work/unprivileged/bin/tessaro-status"
in_ns "$eng" setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$base_path" \
    "$work/unprivileged/bin/tessaro-status" > "$work/unprivileged.out" 2> "$work/unprivileged.err"
rc=$?
echo "--- tessaro-status as nobody (exit $rc)"
cat "$work/unprivileged.out" "$work/unprivileged.err"
if [ "$rc" = 2 ] && [ ! -s "$work/unprivileged.out" ] && [ "$(wc -l < "$work/unprivileged.err")" = 1 ] &&
    grep -q '^tessaro-status: .*Permission denied' "$work/unprivileged.err"; then
    pass "without rights: exit status 2 and one line on standard error"
else
    fail "without rights: exit status $rc"
fi

# Its metrics file still tells the monitoring system that it cannot tell.
chown 65534:65534 "$textfile_dir"
write_metrics unprivileged 2 "$work/unprivileged/bin/tessaro-status" setpriv --reuid=65534 --regid=65534 --clear-groups
if grep -q '^tessaro-status: .*Permission denied' "$work/unprivileged.metrics.err"; then
    pass "unprivileged: the reason on standard error"
else
    fail "unprivileged: no reason on standard error"
fi
if [ "$(stat -c %u "$metrics_file")" = 65534 ]; then
    pass "unprivileged: the file is nobody's"
else
    fail "unprivileged: the file belongs to $(stat -c %u "$metrics_file")"
fi
scrape unprivileged
expect_page unprivileged "up 0 and the time, nothing else of the engine's" \
    'v("node_textfile_scrape_error") == 0 and v("tessaro_status_up") == 0 and v("tessaro_status_reading_timestamp_seconds") > 1.5e9 and v("tessaro_drift_points", kind="filter_missing") is None'

# ----------------------------------------------------------------- drift
if [ "$mode" = guest ]; then
    in_ns "$eng" tc filter del dev eth0 egress protocol ip pref 20004 flower || fail "cannot delete rule 2's filter"
    in_ns "$eng" tc filter add dev eth0 egress protocol ip pref 20100 flower dst_ip 10.77.50.77 \
        action pedit ex munge ip src set 198.51.100.77 pipe csum ip || fail "cannot add a stray filter"
    # Rule 3's filter on eth0 as an engine without the checksum action added it.
    in_ns "$eng" tc filter del dev eth0 egress protocol ip pref 20006 flower || fail "cannot delete rule 3's filter"
    in_ns "$eng" tc filter add dev eth0 egress protocol ip pref 20006 flower dst_ip 10.77.52.3 \
        action pedit ex munge ip src set 203.0.113.5 pipe csum ip and tcp and udp ||
        fail "cannot add rule 3's filter without the checksum action"
fi
read -r -a key <<< "$(map_key "$ifindex0" 198.51.100.7 17 5353)"
bpftool map delete pinned "$pin/maps/ingress_rules" key hex "${key[@]}" || fail "cannot delete rule 1's map entry"
old1=$(in_ns "$eng" cat /sys/class/net/eth1/ifindex)
ip -n "$eng" link del eth1 || fail "cannot delete eth1"
eth1_pair

run_status drifted 1
new1=$(in_ns "$eng" cat /sys/class/net/eth1/ifindex)
expected="[('entry_without_program', None, None), ('filter_missing', 1, 'eth0'), ('filter_missing', 2, 'eth0'), ('filter_missing', 3, 'eth0'), ('filter_missing', 3, 'eth1'), ('xdp_missing', 3, 'eth1')]"
[ "$mode" = guest ] && expected="[('entry_missing', 1, 'eth0'), ('entry_without_program', None, None), ('filter_missing', 2, 'eth0'), ('filter_missing', 3, 'eth1'), ('filter_unexplained', None, 'eth0'), ('filter_without_checksum_action', 3, 'eth0'), ('xdp_missing', 3, 'eth1')]"
expect_json drifted "each drift named once" "$drift_kinds == $expected"
expect_json drifted "the old eth1's entry is left on ifindex $old1, no interface" \
    '[(e["ifindex"], e["interface"], e["program_attached"]) for e in s["entries"] if not e["program_attached"]] == [('"$old1"', None, False)]'
expect_json drifted "the new eth1 (ifindex $new1) runs no XDP program" 's["pairs"][3]["xdp"] is None'
if grep -q "^  rule 3 on eth1: no XDP program is attached$" "$work/drifted.table"; then
    pass "drifted: the table names eth1's missing program"
else
    fail "drifted: the table lacks eth1's missing program"
fi

write_metrics drifted 1 "$status"
scrape drifted
expect_page drifted "the reading succeeded; the drift points by kind as the JSON status counts them" \
    'v("tessaro_status_up") == 1 and all(v("tessaro_drift_points", kind=k) == sum(d["kind"] == k for d in s["drift"]) for k in ["interface_missing", "filter_missing", "filter_without_checksum_action", "entry_missing", "xdp_missing", "filter_unexplained", "entry_without_program", "xdp_unexplained"])'
expect_page drifted "the new eth1 has neither filter nor XDP program; rule 1's entry is gone" \
    'v("tessaro_egress_filter_present", rule_id="3", interface="eth1") == 0 and v("tessaro_xdp_present", rule_id="3", interface="eth1") == 0 and v("tessaro_ingress_entry_present", rule_id="1", interface="eth0") == 0'

# ------------------------------------------------------ a shared map key
# The drift put right by a new apply with a fourth rule that has rule 1's
# source, protocol and port on eth0 but another destination and no
# translate_ip: both filters imply one key of the rule map, which holds the
# address of the rule written last (rule 4's 10.77.50.3).  That is how the
# engine leaves the host, so no drift: a warning, where the filters show it.
if [ "$mode" = guest ]; then
    in_ns "$eng" tc filter del dev eth0 egress protocol ip pref 20100 flower || fail "cannot delete the stray filter"
fi
payload_json "$(rule_json 1 udp 5353 eth0 10.77.50.2 198.51.100.7 10.77.50.1)" \
    "$(rule_json 2 tcp 8080 eth0 10.77.50.2 198.51.100.8 10.77.50.1)" \
    "$(rule_json 3 "" 0 "" 10.77.52.3 203.0.113.5)" \
    "$(rule_json 4 udp 5353 eth0 10.77.50.3 198.51.100.7)" > "$work/payload-shared.json"
want_report='[{"id":1,"message":"active","ok":true},{"id":2,"message":"active","ok":true},{"id":3,"message":"active","ok":true},{"id":4,"message":"active","ok":true}]'
apply_payload "shared: " "$work/payload-shared.json" "$want_report" fail

# The apply loaded the program and its maps afresh: these 3 replies are
# the shared entry's only hits.
in_ns "$remote" "$py" "$traffic" udpsend 10.77.50.2 5353 198.51.100.7 6000 3 > /dev/null
if [ "$hits_map" = 1 ]; then
    poll_until "$arrival_limit" hits_at_least "$pin/maps/ingress_hits" 3 "$ifindex0" 198.51.100.7 17 5353 ||
        fail "shared: the entry on eth0 never counted the 3 replies: $(map_hits "$pin/maps/ingress_hits" "$ifindex0" 198.51.100.7 17 5353)"
fi

shared_entry='[(e["interface"], e["rewrite"], e["program_attached"]) for e in s["entries"] if e["source"] == "198.51.100.7" and e["protocol"] == 17 and e["port"] == 5353]'
run_status shared "$([ "$mode" = guest ] && echo 0 || echo 1)"
expect_json shared "the state's five pairs, rule 4 last" \
    "$pairs == [(1, 'eth0'), (2, 'eth0'), (3, 'eth0'), (3, 'eth1'), (4, 'eth0')]"
expect_json shared "one map entry for rules 1 and 4, with rule 4's 10.77.50.3, on eth0 running the program" \
    "$shared_entry == [('eth0', '10.77.50.3', True)]"
expect_json shared "four map entries, each on an interface running the program (eth1 too, ifindex $new1)" \
    'len(s["entries"]) == 4 and all(e["program_attached"] for e in s["entries"]) and sorted(e["ifindex"] for e in s["entries"]) == sorted([2, 2, 2, '"$new1"'])'
if [ "$mode" = guest ]; then
    expect_json shared "the host matches" 's["matches"] and s["drift"] == []'
    expect_json shared "one warning: rules 1 and 4 share eth0's entry 198.51.100.7 udp 5353, which rewrites to 10.77.50.3" \
        '[(w["kind"], w["interface"], w["rule_ids"], w["source"], w["protocol"], w["port"], w["rewrite"]) for w in s["warnings"]] == [("ingress_key_shared", "eth0", [1, 4], "198.51.100.7", 17, 5353, "10.77.50.3")]'
    expect_json shared "rules 1 and 4 both show the entry with rule 4's address" \
        '[(p["rule_id"], [(i["present"], i["rewrite"]) for i in p["ingress"]]) for p in s["pairs"] if p["rule_id"] in (1, 4)] == [(1, [(True, "10.77.50.3")]), (4, [(True, "10.77.50.3")])]'
    [ "$hits_map" = 1 ] && expect_json shared "the 3 replies counted on the shared entry, shown for rules 1 and 4" \
        '[p["ingress"][0]["hits"]["packets"] for p in s["pairs"] if p["rule_id"] in (1, 4)] == [3, 3]'
    warning_line='  eth0: rules 1 and 4 share the ingress entry 198.51.100.7 udp 5353: replies for both are rewritten to 10.77.50.3'
    if grep -A1 -x 'warnings:' "$work/shared.table" | grep -qxF -- "$warning_line" &&
        grep -qx 'the host matches the state' "$work/shared.table"; then
        pass "shared: the table's warnings name the shared entry; the host matches the state"
    else
        fail "shared: the table lacks the line '$warning_line' under 'warnings:' or the verdict"
    fi
else
    # No filter on this kernel: none implies a key, so none is shared.
    expect_json shared "every filter missing, nothing else; no warning without filters" \
        "$drift_kinds == [('filter_missing', 1, 'eth0'), ('filter_missing', 2, 'eth0'), ('filter_missing', 3, 'eth0'), ('filter_missing', 3, 'eth1'), ('filter_missing', 4, 'eth0')] and s['warnings'] == []"
    [ "$hits_map" = 1 ] && expect_json shared "the 3 replies counted on the shared entry alone" \
        'sorted((e["source"], e["interface"], e["hits"]["packets"]) for e in s["entries"]) == [("198.51.100.7", "eth0", 3), ("198.51.100.8", "eth0", 0), ("203.0.113.5", "eth0", 0), ("203.0.113.5", "eth1", 0)]'
    if grep -qx 'warnings:' "$work/shared.table"; then fail "shared: the table lists warnings"; else pass "shared: no warnings in the table"; fi
fi

write_metrics shared "$([ "$mode" = guest ] && echo 0 || echo 1)" "$status"
scrape shared
expect_page shared "the reading succeeded; the warnings and drift points by kind as the JSON status counts them" \
    'v("tessaro_status_up") == 1 and v("tessaro_warnings", kind="ingress_key_shared") == len(s["warnings"]) and all(v("tessaro_drift_points", kind=k) == sum(d["kind"] == k for d in s["drift"]) for k in ["interface_missing", "filter_missing", "filter_without_checksum_action", "entry_missing", "xdp_missing", "filter_unexplained", "entry_without_program", "xdp_unexplained"])'
if [ "$mode" = guest ]; then
    expect_page shared "one shared key; every pair's filter, entry and XDP program present" \
        'v("tessaro_warnings", kind="ingress_key_shared") == 1 and all(v("tessaro_egress_filter_present", rule_id=r, interface=i) == 1 and v("tessaro_ingress_entry_present", rule_id=r, interface=i) == 1 and v("tessaro_xdp_present", rule_id=r, interface=i) == 1 for r, i in '"$pair_keys"' + [("4", "eth0")])'
    [ "$hits_map" = 1 ] && expect_page shared "the 3 replies on rules 1 and 4 alike" \
        'v("tessaro_ingress_hits_packets_total", rule_id="1", interface="eth0") == 3 and v("tessaro_ingress_hits_packets_total", rule_id="4", interface="eth0") == 3'
else
    expect_page shared "no warning without filters" 'v("tessaro_warnings", kind="ingress_key_shared") == 0'
fi

echo
finish "status ($mode)"
