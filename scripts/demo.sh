#!/bin/bash
# Demo: builds the engine and runs one apply, as its parent service would,
# inside the black-box test sandbox (a private mount and network namespace
# with a fixture host of two interfaces and recording stand-ins for tc and
# bpftool).  Shows the payload, the tool calls the engine made, its report
# and the state file it saved.  Nothing on this host is changed.
#
#   sudo ./scripts/demo.sh            install packages, build, run
#   sudo ./scripts/demo.sh --no-deps  build and run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} != --no-deps ]]; then
    "$root/scripts/deps.sh"
fi
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tessaro-bpf -j "$(nproc)"

demo=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/case/root/opt/tessaro/runtime" "$demo/case/root/opt/tessaro/bpf" "$demo/out"
for spec in eth0:2 eth1:3 lo:1 docker0:4; do
    mkdir -p "$demo/case/root/sys/class/net/${spec%%:*}"
    echo "${spec#*:}" >"$demo/case/root/sys/class/net/${spec%%:*}/ifindex"
done
token=demo-token-$RANDOM$RANDOM
echo "$token" >"$demo/case/root/opt/tessaro/runtime/.engine.key"
: >"$demo/case/root/opt/tessaro/bpf/xdp_ingress.o"
printf 'apply\0' >"$demo/case/args"
printf 'TESSARO_INTERNAL_CALL=1\0TESSARO_ENGINE_TOKEN=%s\0' "$token" >"$demo/case/env"
cat >"$demo/case/stdin" <<'JSON'
{"version": 1, "rules": [
  {"id": 1, "label": "web", "family": "ipv4", "protocol": "tcp", "match_port": 443, "interface": "",
   "destination_ip": "192.0.2.10", "source_ip": "10.0.0.5", "translate_ip": "", "enabled": true},
  {"id": 2, "label": "dns", "family": "ipv4", "protocol": "udp", "match_port": 53, "interface": "eth1",
   "destination_ip": "198.51.100.7", "source_ip": "10.0.0.6", "translate_ip": "203.0.113.9", "enabled": true},
  {"id": 3, "label": "old", "family": "ipv4", "protocol": "icmp", "match_port": 0, "interface": "eth0",
   "destination_ip": "192.0.2.20", "source_ip": "10.0.0.8", "translate_ip": "", "enabled": false}
]}
JSON

status=0
"$root/tests/blackbox/sandbox.sh" "$build/tessaro-bpf" "$demo/case" "$demo/out" || status=$?
if [[ $status == 77 ]]; then
    echo "demo: needs root and unshare (run: sudo $0)" >&2
    exit 1
fi
((status == 0)) || exit "$status"

echo "== payload on standard input"
cat "$demo/case/stdin"
echo "== tool calls (tc and bpftool are recording stand-ins here)"
cat "$demo/out/calls"
echo "== report on standard output (exit status $(<"$demo/out/status"))"
cat "$demo/out/stdout"
[[ -s $demo/out/stderr ]] && { echo "== standard error"; cat "$demo/out/stderr"; }
echo "== state file"
cat "$demo/out/state" 2>/dev/null && echo
