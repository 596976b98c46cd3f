# The goodput of bulk uploads through a rule against the same uploads
# without it, for the real-kernel scripts (which define pass and fail).
#
#   expect_goodput DIR RULE PLAIN MIN TEXT
#
# DIR/RULE<i>.mbit and DIR/PLAIN<i>.mbit hold the goodput of round i, the
# two uploads of a round run one after the other.  Passes when the median
# over the rounds of RULE<i> / PLAIN<i> is at least MIN.  Rounds are
# compared in pairs and by their median, not by each side's best: on a busy
# host, and in an emulated guest above all, the machine's speed drifts from
# round to round and single rounds run far above or below the rest.  A
# checksum seed left stale by a rule costs far more than any of that
# (goodput below a hundredth of the plain one).
expect_goodput() {
    local dir=$1 rule=$2 plain=$3 min=$4 text=$5 i ratios="" rounds="" r p
    for i in $(seq 1 20); do
        [ -s "$dir/$rule$i.mbit" ] && [ -s "$dir/$plain$i.mbit" ] || continue
        r=$(cat "$dir/$rule$i.mbit") p=$(cat "$dir/$plain$i.mbit")
        ratios+="$(awk -v r="$r" -v p="$p" 'BEGIN { if (p > 0) printf "%.3f", r / p; else print 0 }')"$'\n'
        rounds+=" $r/$p"
    done
    local median
    median=$(sort -g <<< "$ratios" | awk 'NF { v[++n] = $1 }
        END { if (n) print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }')
    if [ -n "$median" ] && awk -v m="$median" -v min="$min" 'BEGIN { exit !(m >= min) }'; then
        pass "$text: through the rule $median times the goodput without it (at least $min; Mbit/s by round:$rounds)"
    else
        fail "$text: through the rule '$median' times the goodput without it (want at least $min; Mbit/s by round:$rounds)"
    fi
}
