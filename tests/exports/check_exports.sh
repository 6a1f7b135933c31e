#!/usr/bin/env bash
# What the shared library exports, by pattern: no class of the platform layer, no test
# double, no template copy of the standard library, no helper of the compiler's runtime;
# and the interface hosts link against is there.
# Every exported class is declared in an installed header.
#   tests/exports/check_exports.sh <libKorvex_Common.so> <source folder of the library> <internal header patterns>...
# The patterns are those of cmake/KorvexHeaders.cmake: globs relative to the source folder,
# a leading "!" making a header public after all; the last matching pattern decides.
set -euo pipefail
library=$1
sources=$2
shift 2
patterns=("$@")
mangled=$(mktemp)
listing=$(mktemp)
trap 'rm -f "$mangled" "$listing"' EXIT
nm -D --defined-only "$library" | cut -d' ' -f3 >"$mangled"
c++filt <"$mangled" >"$listing"
failed=0

# Names as declared: without the compiler's prefixes for tables, guards and thunks.
names() {
  sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for [^ ]+|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to) //' "$listing"
}

report() {
  if [[ -n "$2" ]]; then
    echo "FAIL: exported $1:" >&2
    head -n 5 <<<"$2" | c++filt >&2
    failed=1
  fi
}

forbid() {
  report "$1" "$(names | grep -E -- "$2" || true)"
}

# Template copies of the standard library, told by their mangled names (std:: and its
# abbreviations St, Sa, Sb, Ss, Si, So, Sd; tables, guards and local statics included).
report "standard library template copies" \
  "$(grep -E '^_Z(T[VIST]|GV|GR|TH|TW)?Z?N?[KVr]*S[tabsiod]|^_ZN?K?9__gnu_cxx' "$mangled" || true)"
forbid "the compiler's helpers" '^__(cxa|gcc|asan|ubsan)'
is_internal() {
  local verdict=1 pattern
  for pattern in "${patterns[@]}"; do
    if [[ $pattern == '!'* ]]; then
      # shellcheck disable=SC2053 # the pattern is a glob
      [[ $1 == ${pattern:1} ]] && verdict=1
    else
      # shellcheck disable=SC2053
      [[ $1 == $pattern ]] && verdict=0
    fi
  done
  return $verdict
}

# The classes, structs and namespaces every header declares ("class KX_EXPORT Name" is the
# class Name), forward declarations left out: lines "<header> <exported 0|1> <name>".
declarations() {
  (cd "$sources" && find . -name '*.h' | sed 's|^\./||' | sort | xargs awk '
    /^(class|struct|namespace) / && !/^(class|struct) +[A-Za-z_][A-Za-z_0-9]* *;/ {
      exported = ($2 == "KX_EXPORT")
      name = exported ? $3 : $2
      sub(/[^A-Za-z_0-9].*/, "", name)
      if (name != "") print FILENAME, exported, name
    }')
}

internal_names=()
public_names=()
while read -r header exported name; do
  if is_internal "$header"; then
    if ((exported)); then
      echo "FAIL: the exported class $name has no installed header ($header is internal)" >&2
      failed=1
    else
      internal_names+=("$name")
    fi
  else
    public_names+=("$name")
  fi
done < <(declarations)
((${#public_names[@]})) || { echo "FAIL: no public header under $sources" >&2; failed=1; }

# What the internal headers declare stays inside, unless a public header declares the same
# name (a namespace both use).
inside=$(comm -23 <(printf '%s\n' "${internal_names[@]}" | sort -u) <(printf '%s\n' "${public_names[@]}" | sort -u) |
  paste -sd '|')
[[ -z "$inside" ]] ||
  forbid "classes of internal headers" "^([^(]* )?(Network::|DebugUtils::)?($inside)(::|<| |$)"

# The interface hosts link against is there (a check that would pass on an empty library
# proves nothing).
for wanted in 'KXThrowable::ToString' 'typeinfo for KXException' 'HTTPServer::StartServer(' \
              'HTTPRequest::RespondHttp(' 'CUtils::StringUTF8ToWstring(' 'GetHTTPStatusText(int)' \
              'SetAllocator(' 'KXXMLUtils::ParseDocument(' 'DebugUtils::BacktraceDecorator::DecorateAddress(' \
              'StepFile::StepFile(' 'StepRecord::GetArguments(' 'StepArgument::SetStringValue(' \
              'IfcStepFile::ExtractMetadataFromFile(' 'IfcStepFile::IfcRecordSet::Store('; do
  if ! grep -qF -- "$wanted" "$listing"; then
    echo "FAIL: not exported: $wanted" >&2
    failed=1
  fi
done
exit $failed
