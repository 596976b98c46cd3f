#!/bin/bash
# man_pages.sh SOURCE_DIR
#
# The manual pages in SOURCE_DIR/man: each renders with `man -l` without a
# warning from the formatter and names its program in its NAME section, and
# each says what the code does:
#   - tessaro-bpf.8: every message of the caller checks, as
#     src/main/caller_check.cpp fails with it, on a line of its own; and
#     exactly the exit statuses src/main/main.cpp returns;
#   - tessaro-status.8: exactly the kinds of drift and of warnings of
#     src/status/status_check.h (kDrift*, kWarning*), and exactly the exit
#     statuses of src/status/status_run.h (kStatus*).
# Writes only to a temporary directory.  Exit 77 (skip) without man (see
# tests/support/skip.sh).
set -u
src=${1:?usage: man_pages.sh SOURCE_DIR}
# shellcheck source-path=SCRIPTDIR source=../support/skip.sh
. "$(dirname "$0")/../support/skip.sh"
command -v man >/dev/null 2>&1 || skip "man is not installed (Debian package man-db)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok:   $*"; }

# same_set WHAT EXPECTED ACTUAL: the two newline-separated lists hold the
# same words; says which are missing from ACTUAL and which it has in excess.
same_set() {
    local what=$1 expected actual missing extra
    expected=$(sort -u <<< "$2" | sed '/^$/d')
    actual=$(sort -u <<< "$3" | sed '/^$/d')
    missing=$(comm -23 <(echo "$expected") <(echo "$actual") | paste -sd' ')
    extra=$(comm -13 <(echo "$expected") <(echo "$actual") | paste -sd' ')
    if [ -z "$expected" ]; then
        fail "$what: nothing found in the code to compare with"
    elif [ -z "$missing" ] && [ -z "$extra" ]; then
        ok "$what: $(paste -sd' ' <<< "$expected")"
    else
        fail "$what: missing [$missing], not in the code [$extra]"
    fi
}

# section PAGE NAME: the roff source of section NAME (.SH or .SS) of PAGE.
section() {
    awk -v name="$2" '
        /^\.S[HS] / { title = $0; sub(/^\.S[HS] +/, "", title); gsub(/"/, "", title)
                      if (inside && ($1 == ".SH" || level == ".SS")) inside = 0
                      if (title == name) { inside = 1; level = $1; next } }
        inside' "$1"
}

# tags: the bold tags of a roff list (`.TP`, then `.B word`) read from
# standard input.
tags() { awk 'tag && /^\.B [^ ]+$/ { print $2 } { tag = ($0 == ".TP") }'; }

for page in "$src"/man/*.8; do
    name=$(basename "$page" .8)
    rendered=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/warnings")
    warnings=$(cat "$scratch/warnings")
    if [ -z "$warnings" ]; then ok "$name.8 renders without warnings"; else fail "$name.8: $warnings"; fi
    if grep -qE "^ +$name +- " <<< "$rendered"; then ok "$name.8 names $name"; else fail "$name.8 has no NAME line for $name"; fi
done

# tessaro-bpf: the caller checks' messages, each on a line of its own under
# CALLER CHECKS, and the exit statuses.
bpf_page=$src/man/tessaro-bpf.8
messages=$(grep -o 'fail("[^"]*")' "$src/src/main/caller_check.cpp" | sed 's/^fail("\(.*\)")$/\1/')
[ "$(grep -c . <<< "$messages")" -ge 4 ] || fail "the caller checks' messages were not found in caller_check.cpp"
checks=$(section "$bpf_page" "CALLER CHECKS")
while IFS= read -r message; do
    [ -n "$message" ] || continue
    if grep -qxF -- "$message" <<< "$checks"; then
        ok "tessaro-bpf.8 has the caller check '$message'"
    else
        fail "tessaro-bpf.8 lacks the caller check message '$message' under CALLER CHECKS"
    fi
done <<< "$messages"
same_set "tessaro-bpf.8 exit statuses" \
    "$(sed -n 's/^ *return \([0-9]\+\);.*$/\1/p' "$src/src/main/main.cpp")" \
    "$(section "$bpf_page" "EXIT STATUS" | tags)"

# tessaro-status: the kinds of drift and of warnings and the exit statuses.
status_page=$src/man/tessaro-status.8
for kinds in "Drift:drift" "Warning:warning"; do
    same_set "tessaro-status.8 kinds of ${kinds#*:}" \
        "$(sed -n 's/^inline constexpr const char\* k'"${kinds%:*}"'[A-Za-z]* = "\([a-z_]*\)";$/\1/p' "$src/src/status/status_check.h")" \
        "$(section "$status_page" "Kinds of ${kinds#*:}" | tags)"
done
same_set "tessaro-status.8 exit statuses" \
    "$(sed -n 's/^inline constexpr int kStatus[A-Za-z]* = \([0-9]\+\);$/\1/p' "$src/src/status/status_run.h")" \
    "$(section "$status_page" "EXIT STATUS" | tags)"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all manual page checks passed"
