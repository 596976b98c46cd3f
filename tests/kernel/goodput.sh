# The goodput of a set of bulk uploads, for the real-kernel scripts that
# compare uploads through a rule with the same uploads without it.
#
#   median_mbit DIR NAME   the median of DIR/NAME*.mbit (one figure each)
#
# The median, not the best: on a busy host, and in an emulated guest, single
# rounds of either side run far above or below the rest, and the best of a
# side is its luckiest round.  A checksum seed left stale by a rule costs
# far more (goodput below a hundredth of the plain one).
median_mbit() {
    cat "$1/$2"*.mbit 2>/dev/null | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
