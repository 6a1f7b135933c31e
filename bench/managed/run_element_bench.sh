#!/bin/sh
# ns per call of element records and IFC user data across the flat interface and the
# ratios to an empty P/Invoke, under mono.
#   bench/managed/run_element_bench.sh <build folder> [calls]
set -eu
BUILD=${1:?build folder (build-bench)}
exec mono --optimize=all "$BUILD/korvex_common/ManagedElementBench.exe" "${2:-2000000}"
