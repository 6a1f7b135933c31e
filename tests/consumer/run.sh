#!/usr/bin/env bash
# Builds the consumer project against a fresh installation of the library, as an adopter
# does: with CMake (the package found at the root and in a subfolder) and with pkg-config.
# Each program serves one route with the library's own answers, and the report of an
# exception thrown inside the library names its hidden functions with file and line.
#   tests/consumer/run.sh <build folder of the library> <source folder of the library>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
sources=$(cd "$2" && pwd)
# A fixed scratch folder inside the build keeps compiler-cache hits between runs.
scratch="$build/consumer-test"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }
quietly() { "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log" >&2; fail "$*"; }; }

quietly cmake --install "$build" --prefix "$prefix"
[[ -f "$prefix/include/korvex/Network/HTTPServer.h" ]] || fail "public headers not installed"
for internal in platform Network/MockProxy.h Network/HTTPProcessor.h ZipRecords.h; do
  [[ ! -e "$prefix/include/korvex/$internal" ]] || fail "internal header installed: $internal"
done
pcfile=$(find "$prefix" -name korvex.pc)
[[ -n "$pcfile" ]] || fail "no korvex.pc installed"
library=$(find "$prefix" -name 'libKorvex_Common.so.*.*' | head -n 1)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
quietly cmake -S "$here" -B "$scratch/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}"
quietly cmake --build "$scratch/cmake"

# pkg-config as a plain compiler line; the installation is found through its own place.
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
[[ "$(pkg-config --modversion korvex)" == 2.6.* ]] || fail "pkg-config reports $(pkg-config --modversion korvex)"
# Every library the shared object needs is named by the .pc file (for static links).
static_libs=" $(pkg-config --static --libs korvex) "
while read -r needed; do
  name=${needed#lib}
  name=${name%%.so*}
  name=$(sed -E 's/-[0-9.]+$//' <<<"$name") # libhpdf-2.3.0.so
  case $name in c | m | stdc++ | gcc_s | pthread | dl | rt | ld-linux*) continue ;; esac
  [[ "$static_libs" == *" -l$name "* ]] || fail "korvex.pc does not name $needed (pkg-config --static gives:$static_libs)"
done < <(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# shellcheck disable=SC2046
quietly g++ -std=c++17 -g -I "$here/include" "$here/main.cpp" $(pkg-config --cflags --libs korvex) \
  -o "$scratch/consumer_pkgconfig"

exported="$scratch/exported.txt"
nm -D --defined-only -C "$library" | cut -d' ' -f3- | sort -u >"$exported"
for program in "$scratch/cmake/consumer_root" "$scratch/cmake/sub/consumer_sub" "$scratch/consumer_pkgconfig"; do
  name=$(basename "$program")
  answer=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" serve 2>&1) || fail "$name serve: $answer"
  [[ "$answer" == ok ]] || fail "$name serve: $answer"
  report=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" backtrace 2>&1) ||
    fail "$name backtrace: $report"
  # A frame of the library's own sources, with a line, whose function the library hides.
  hidden=0
  while IFS= read -r frame; do
    function=${frame#* 0x* }
    function=${function% (*}
    function=${function% \[clone *\]} # a part split off an exported function is no hidden one
    file=${frame##* (}
    file=${file%:*}
    [[ -n "$(find "$sources" -name "$file" -print -quit)" ]] || continue
    grep -qxF -- "$function" "$exported" || hidden=$((hidden + 1))
  done < <(grep -E '^ +[0-9]+ 0x[0-9A-F]+ .+ \([A-Za-z0-9_]+\.cpp:[1-9][0-9]*\)$' <<<"$report")
  ((hidden > 0)) || fail "$name: no hidden library function with file and line in:
$report"
done
echo "consumer builds (CMake root and subfolder, pkg-config) serve and report as the library should"
