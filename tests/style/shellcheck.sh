#!/bin/bash
# Every shell script of the repository is clean under `shellcheck -x`, with
# the rules of the .shellcheckrc at its top: each file git tracks whose name
# ends in .sh or whose first line is a sh or bash shebang.  A finding fails
# the test and is printed as file:line:column.
#
# Usage: tests/style/shellcheck.sh SOURCE_DIR
set -euo pipefail

top=${1:?usage: shellcheck.sh SOURCE_DIR}
. "$(dirname "$0")/../support/skip.sh"
command -v shellcheck >/dev/null 2>&1 ||
    skip "shellcheck is not installed (sudo scripts/deps.sh installs it)"
command -v git >/dev/null 2>&1 || skip "git is not installed: the scripts are the files git tracks"
cd "$top"
# The checkout may belong to another user than the one running the test.
git_here=(git -c "safe.directory=$PWD")
"${git_here[@]}" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    skip "$top is no git checkout: the scripts are the files git tracks"

scripts=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    if [[ $file == *.sh ]] || head -n 1 -- "$file" | grep -qE '^#!.*[/ ](ba)?sh([[:space:]]|$)'; then
        scripts+=("$file")
    fi
done < <("${git_here[@]}" ls-files -z)
[ "${#scripts[@]}" -gt 0 ] || { echo "FAIL: git lists no shell script in $top"; exit 1; }

if findings=$(shellcheck -x -f gcc -- "${scripts[@]}"); then
    echo "ok: ${#scripts[@]} shell scripts, no finding ($(shellcheck --version | sed -n 's/^version: //p'))"
    exit 0
fi
printf '%s\n' "$findings"
echo "FAIL: $(printf '%s\n' "$findings" | grep -c .) finding(s) in ${#scripts[@]} shell scripts (see .shellcheckrc for the rules)"
exit 1
