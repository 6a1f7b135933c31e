#!/bin/sh
# ns per call of element records and IFC user data across the flat interface and the
# ratios to an empty P/Invoke, under mono.
#   bench/managed/run_element_bench.sh [--build FOLDER] [calls]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
bench_program managed_element_bench >/dev/null
exec mono --optimize=all "$KORVEX_BENCH_BUILD/korvex_common/ManagedElementBench.exe" "${1:-2000000}"
