#!/usr/bin/env bash
# The comparison judges what the library owns: the baseline against itself with one change,
# case by case. A system type whose private members differ at one size (another libc release
# built it) passes; an exported class that grows, a member of it that moves, and a system type
# that grows inside the library's own types fail.
#   tests/abi/own-interface.sh <baseline>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
baseline=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases=(
  "other-libc    same"
  "longer-class  differs"
  "moved-member  differs"
  "larger-system differs"
)
failed=0
for entry in "${cases[@]}"; do
  read -r edit expected <<<"$entry"
  python3 "$here/edit-baseline.py" "$baseline" "$work/$edit.abi" "$edit"
  status=0
  "$here/abi.sh" compare "$baseline" "$work/$edit.abi" >"$work/$edit.report" 2>&1 || status=$?
  if ((status & 3)); then
    cat "$work/$edit.report"
    echo "FAIL: $edit: abidiff could not compare ($status)"
    failed=1
    continue
  fi
  verdict=same
  ((status == 0)) || verdict=differs
  if [[ "$verdict" != "$expected" ]]; then
    cat "$work/$edit.report"
    echo "FAIL: $edit: the comparison says '$verdict', expected '$expected'"
    failed=1
  else
    echo "ok: $edit: $verdict"
  fi
done
exit "$failed"
