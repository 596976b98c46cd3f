# Background helpers of the real-kernel scripts (sourced by e2e.sh and
# egress_filter_kernel.sh, which keep the helpers' pids in the array `pids`).

# bg_start FILE CMD...: runs CMD in the background with its output in FILE
# and waits for its "ready" line (traffic.py listeners) or "cap: listening"
# (csumcap); returns 1 when neither came within 60 s.  Process start-up in
# the guest takes seconds, so listeners and captures run with a long limit
# and bg_stop ends them once the senders are done; they print every
# datagram, connection and packet at once.
bg_start() {
    local out=$1 i
    shift
    "$@" > "$out" 2>&1 &
    pids+=($!)
    for i in $(seq 600); do
        grep -sqE '^(ready|cap: listening)' "$out" && return 0
        sleep 0.1
    done
    return 1
}

# bg_stop SECS: waits SECS for the last packets, then ends every helper.
bg_stop() {
    local p
    sleep "$1"
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    pids=()
}
