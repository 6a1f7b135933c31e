#!/usr/bin/env bash
# Every ELF program and shared library given (or under a folder given) finds its libraries
# through absolute or $ORIGIN-relative search paths only: an empty element (a leading,
# doubled or trailing ':'), "." or a relative one makes the loader search the folder the
# program was started from, where anybody's library of that name would be loaded. With
# --resolves, every library each one needs is also found (no LD_LIBRARY_PATH), as an
# installed product must be.
#   tests/runpath/check_runpath.sh [--resolves] <file or folder>...
set -uo pipefail
resolves=0
[[ "${1:-}" == --resolves ]] && { resolves=1; shift; }
mapfile -d '' files < <(find "$@" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) ! -name '*.o' \
  ! -name '*.a' -print0)
((${#files[@]} > 0)) || { echo "FAIL: no file in $*"; exit 1; }
# One readelf for all: "File: <name>" before each file's dynamic section (the name given
# twice, so that even a single file is named).
report=$(readelf -d "${files[0]}" "${files[@]}" 2>/dev/null)
failed=0
checked=0
file=
declare -A needs
while IFS= read -r line; do
  case $line in
  "File: "*)
    file=${line#File: }
    continue
    ;;
  "Dynamic section at"*) checked=$((checked + 1)) ;;
  *"(NEEDED)"*) needs[$file]=1 ;;
  *"(RUNPATH)"* | *"(RPATH)"*)
    paths=${line#*\[}
    paths=${paths%\]}
    IFS=: read -r -a elements <<<"$paths:end"
    unset 'elements[${#elements[@]}-1]' # the guard keeps a trailing empty element
    for element in "${elements[@]}"; do
      case $element in
      /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
      *)
        echo "FAIL: $file searches \"$paths\": the element \"$element\" is not absolute"
        failed=1
        ;;
      esac
    done
    ;;
  esac
done <<<"$report"
((checked > 0)) || { echo "FAIL: no ELF file in $*"; exit 1; }
if ((resolves)); then
  for file in "${!needs[@]}"; do
    missing=$(env -u LD_LIBRARY_PATH ldd "$file" 2>&1 | grep 'not found')
    [[ -z "$missing" ]] || { echo "FAIL: $file does not find: $missing"; failed=1; }
  done
fi
((failed == 0)) || exit 1
echo "the ELF files search absolute or \$ORIGIN-relative folders only"
