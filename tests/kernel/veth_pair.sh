# Two network namespaces A and B joined by a veth pair (eth0 on each side),
# and the helpers the guest test scripts share.  Sourced after background.sh:
#
#   . "$here/veth_pair.sh" NAME
#
# sets A and B (namespace names made from NAME and the script's pid), work
# (a temporary directory), pids (background helpers) and failures; removes
# all of it when the script exits; defines inA, inB, fail, pass, die and
# veth_pair_up.
A=${1}a$$
B=${1}b$$
work=$(mktemp -d "/tmp/$1.XXXXXX")
pids=()
failures=0

veth_pair_cleanup() {
    bg_stop 0
    ip netns del "$A" 2>/dev/null
    ip netns del "$B" 2>/dev/null
    rm -rf "$work"
}
trap veth_pair_cleanup EXIT

inA() { ip netns exec "$A" "$@"; }
inB() { ip netns exec "$B" "$@"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
die() { echo "FAIL: $*"; exit 1; }

# veth_pair_up: both namespaces, the pair, and lo and eth0 up on each side.
veth_pair_up() {
    ip netns add "$A" && ip netns add "$B" || die "cannot create namespaces"
    ip -n "$A" link add eth0 type veth peer name eth0 netns "$B" || die "cannot create veth pair"
    local n
    for n in "$A" "$B"; do
        ip -n "$n" link set lo up
        ip -n "$n" link set eth0 up
    done
}
