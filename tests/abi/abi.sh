#!/usr/bin/env bash
# The library's binary interface as abigail-tools' abidw writes it (the types its installed
# headers declare, the functions and variables it exports), and its comparison with the
# baseline kept in the repository, which fails on any difference of what the library owns
# and names it. Types of the system and of the dependencies count by their size only
# (korvex_common/abi/libKorvex_Common.abignore): their private members are not the library's.
#   tests/abi/abi.sh dump    <library> <output>
#   tests/abi/abi.sh check   <library> <baseline>
#   tests/abi/abi.sh compare <baseline> <dump>      (abidiff's report and status)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
action=$1
library=$2
target=$3
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (abigail-tools, scripts/packages.txt)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

headers="$work/include"
cmake -DKORVEX_HEADERS_SOURCE="$root/korvex_common/src" -DKORVEX_HEADERS_TARGET="$headers" \
  -P "$here/PublicHeaders.cmake" >"$work/headers.log" 2>&1 || { cat "$work/headers.log"; exit 1; }

# Nothing of the machine or the checkout's place goes in: no paths, no source lines, type ids
# by content.
dump() {
  abidw --headers-dir "$headers" --drop-private-types --drop-undefined-syms --exported-interfaces-only \
    --no-show-locs --no-corpus-path --no-comp-dir-path --type-id-style hash --out-file "$2" "$1"
}

suppressions="$root/korvex_common/abi/libKorvex_Common.abignore"
compare() {
  abidiff --suppressions "$suppressions" "$1" "$2"
}

soname() {
  sed -n "s/.*<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$1" | head -n 1
}

case $action in
compare)
  compare "$library" "$target"
  ;;
dump)
  dump "$library" "$target"
  ;;
check)
  [[ -f "$target" ]] || { echo "FAIL: no baseline $target (scripts/abi-baseline makes it)"; exit 1; }
  dump "$library" "$work/built.abi"
  status=0
  compare "$target" "$work/built.abi" >"$work/report" || status=$?
  if ((status != 0)); then
    cat "$work/report"
    kind="a change"
    ((status & 8)) && kind="an incompatible change"
    ((status & 3)) && kind="no comparison (abidiff failed)"
    echo "FAIL: the library's binary interface ($(soname "$work/built.abi")) differs from the baseline" \
      "${target#"$root"/} ($(soname "$target")): $kind, above. A change that is meant renews the baseline" \
      "with scripts/abi-baseline; an incompatible one also raises KORVEX_ABI_VERSION in korvex_common/CMakeLists.txt."
    exit 1
  fi
  echo "the binary interface of $(soname "$work/built.abi") is the baseline's"
  ;;
*)
  echo "usage: tests/abi/abi.sh dump|check <library> <file> | compare <baseline> <dump>" >&2
  exit 2
  ;;
esac
