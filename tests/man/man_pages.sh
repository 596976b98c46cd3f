#!/bin/bash
# man_pages.sh SOURCE_DIR
#
# The manual pages in SOURCE_DIR/man: each renders with `man -l` without a
# warning from the formatter, names its program in its NAME section, and
# says what the README and the code say where both say it:
#   - tessaro-bpf.8: every message of the README's table of caller checks;
#   - tessaro-status.8 and the README: every kind of drift the status tool
#     reports (the kDrift* names of src/status/status_check.h), and its exit
#     statuses 0, 1 and 2.
# Exit 77 (skip) without man (see tests/support/skip.sh).
set -u
src=${1:?usage: man_pages.sh SOURCE_DIR}
. "$(dirname "$0")/../support/skip.sh"
command -v man >/dev/null 2>&1 || skip "man is not installed (Debian package man-db)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok:   $*"; }

readme=$src/README.md
for page in "$src"/man/*.8; do
    name=$(basename "$page" .8)
    rendered=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$page.warnings.$$")
    warnings=$(cat "$page.warnings.$$"); rm -f "$page.warnings.$$"
    [ -z "$warnings" ] && ok "$name.8 renders without warnings" || fail "$name.8: $warnings"
    grep -qE "^ +$name +- " <<< "$rendered" && ok "$name.8 names $name" || fail "$name.8 has no NAME line for $name"
done

# Caller checks: the README's table rows end in the message in backticks.
bpf_page=$src/man/tessaro-bpf.8
messages=$(sed -n '/^| check | message |$/,/^$/p' "$readme" | sed -n 's/^|.*| `\([^`]*\)` |$/\1/p')
[ "$(wc -l <<< "$messages")" -ge 5 ] || fail "the README's table of caller checks was not found"
while IFS= read -r message; do
    [ -n "$message" ] || continue
    grep -qxF -- "$message" "$bpf_page" && ok "tessaro-bpf.8 has the caller check '$message'" ||
        fail "tessaro-bpf.8 lacks the caller check message '$message'"
done <<< "$messages"

# Kinds of drift: as the code names them, in the page and in the README.
status_page=$src/man/tessaro-status.8
kinds=$(sed -n 's/^inline constexpr const char\* kDrift[A-Za-z]* = "\([a-z_]*\)";$/\1/p' "$src/src/status/status_check.h")
[ "$(wc -l <<< "$kinds")" -ge 7 ] || fail "the kinds of drift were not found in status_check.h"
for kind in $kinds; do
    grep -qxF ".B $kind" "$status_page" && ok "tessaro-status.8 describes $kind" ||
        fail "tessaro-status.8 does not describe the drift kind $kind"
    grep -qF "\`$kind\`" "$readme" && ok "the README describes $kind" ||
        fail "the README does not describe the drift kind $kind"
done
for status in 0 1 2; do
    sed -n '/^\.SH EXIT STATUS/,/^\.SH/p' "$status_page" | grep -qxF ".B $status" &&
        ok "tessaro-status.8 explains exit status $status" || fail "tessaro-status.8 lacks exit status $status"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all manual page checks passed"
