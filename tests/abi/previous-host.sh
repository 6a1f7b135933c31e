#!/usr/bin/env bash
# A host built against the previous release (previous-release/standin-host.needs: the library
# it names and the symbols it takes) meets this library: it runs, or the system's loader
# refuses it at its start, never in the middle of its run. Under the same name every symbol it
# takes must be there; under another name, a program that names the old one is refused at
# load, also when this library's folder is the only one the loader searches.
#   tests/abi/previous-host.sh <library>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=$1
needs="$here/previous-release/standin-host.needs"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wanted=$(head -n 1 "$needs")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ "$soname" == "$wanted" ]]; then
  nm -D --defined-only "$library" | awk '{print $3}' | sort -u >"$work/defined"
  tail -n +2 "$needs" | sort -u >"$work/taken"
  missing=$(comm -23 "$work/taken" "$work/defined")
  [[ -z "$missing" ]] || fail "the library keeps the name $soname but lacks what a host of the previous release" \
    "takes from it (it would start and fail in its run; raise KORVEX_ABI_VERSION): ${missing//$'\n'/ }"
  echo "a host of the previous release finds all it takes in $soname"
  exit 0
fi
# A program that names the previous library, as that host does: refused at its start.
folder=$(dirname "$(readlink -f "$library")")
[[ ! -e "$folder/$wanted" ]] || fail "$folder holds $wanted: a host of the previous release would load this library"
mkdir "$work/stub"
printf 'int korvex_previous_release;\n' >"$work/stub.c"
gcc -shared -fPIC -Wl,-soname,"$wanted" -o "$work/stub/$wanted" "$work/stub.c"
printf 'extern int korvex_previous_release;\nint main(void) { return korvex_previous_release; }\n' >"$work/host.c"
gcc -o "$work/host" "$work/host.c" "$work/stub/$wanted"
status=0
output=$(LD_LIBRARY_PATH="$folder" "$work/host" 2>&1) || status=$?
[[ $status -eq 127 && "$output" == *"$wanted: cannot open shared object file"* ]] ||
  fail "a program naming $wanted was not refused at its start beside $soname ($status): $output"
echo "a host of the previous release (it names $wanted) is refused at its start; this library is $soname"
