#!/usr/bin/env bash
# The check itself, on programs linked with each kind of search path: the sound ones pass,
# every empty, "." or relative element is named.
#   tests/runpath/fixture.sh <check script> <scratch folder>
set -euo pipefail
check=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
echo 'int main(void) { return 0; }' >"$scratch/main.c"
cc -c "$scratch/main.c" -o "$scratch/main.o"
# name, search path, the element the check must name (empty: none)
cases=(
  'absolute|/usr/lib|'
  'origin|$ORIGIN/../lib:$ORIGIN|'
  'braced|${ORIGIN}/lib|'
  'trailing|/usr/lib:|""'
  'leading|:/usr/lib|""'
  'doubled|/usr/lib::$ORIGIN|""'
  'dot|.|"."'
  'relative|lib/korvex|"lib/korvex"'
)
for one in "${cases[@]}"; do
  IFS='|' read -r name path named <<<"$one"
  mkdir "$scratch/$name"
  cc "$scratch/main.o" -Wl,--enable-new-dtags,-rpath,"$path" -o "$scratch/$name/program"
  if output=$("$check" "$scratch/$name" 2>&1); then
    [[ -z "$named" ]] || fail "$name: \"$path\" passed: $output"
  else
    [[ -n "$named" ]] || fail "$name: \"$path\" failed: $output"
    [[ "$output" == *"the element $named is not absolute"* ]] || fail "$name: \"$path\": $output"
  fi
done
# The old tag (DT_RPATH) is read as well.
mkdir "$scratch/old-tag"
cc "$scratch/main.o" -Wl,--disable-new-dtags,-rpath,"/usr/lib:" -o "$scratch/old-tag/program"
! "$check" "$scratch/old-tag" >/dev/null || fail "an empty element in DT_RPATH passed"
# A library that is not found is named with --resolves.
mkdir "$scratch/unresolved"
echo 'int korvex_fixture(void) { return 1; }' >"$scratch/lib.c"
cc -shared -fPIC -Wl,-soname,libkorvexfixture.so "$scratch/lib.c" -o "$scratch/libkorvexfixture.so"
cc "$scratch/main.o" -L"$scratch" -Wl,--no-as-needed -lkorvexfixture -Wl,-rpath,'$ORIGIN' \
  -o "$scratch/unresolved/program"
output=$("$check" --resolves "$scratch/unresolved" 2>&1) && fail "a library not found passed: $output"
[[ "$output" == *"does not find"*libkorvexfixture.so* ]] || fail "unresolved: $output"
cp "$scratch/libkorvexfixture.so" "$scratch/unresolved/"
"$check" --resolves "$scratch/unresolved" >/dev/null || fail "a library beside the program was not found"
echo "the search-path check names every empty, \".\" and relative element"
