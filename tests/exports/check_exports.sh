#!/usr/bin/env bash
# What the shared library exports, by pattern: no class of the platform layer, no test
# double, no template copy of the standard library, no helper of the compiler's runtime;
# and the interface hosts link against is there.
#   tests/exports/check_exports.sh <libKorvex_Common.so> <source folder of the library>
set -euo pipefail
library=$1
sources=$2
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
# Classes and namespaces declared by the platform layer and the test doubles.
internal=$( (grep -hoE '^(class|struct|namespace) [A-Za-z_][A-Za-z_0-9]*' "$sources"/platform/*.h \
             "$sources"/Network/MockProxy.h || true) | awk '{print $2}' | grep -vx 'DebugUtils' | sort -u)
for name in $internal; do
  forbid "a platform class or test double ($name)" "^([^(]* )?(Network::|DebugUtils::)?$name(::|<| |$)"
done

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
