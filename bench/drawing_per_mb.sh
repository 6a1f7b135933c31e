#!/bin/sh
# Runs DrawingReaderBench's reads of real and hostile drawings of 0.1, 1 and 10 MB and
# prints each kind's seconds per MB at each size, and the largest against the smallest
# (1.0 = time in proportion to the file).
# Usage: bench/drawing_per_mb.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program DrawingReaderBench)
pin=""
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1))"
$pin "$program" --benchmark_filter=DrawingReader_PerMB --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
rows = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    rows.setdefault(b["label"], []).append((b["MB"], b["s_per_MB"]))
print("%-24s %10s %10s %10s   10 MB / 0.1 MB   (seconds per MB)" % ("drawing", "0.1 MB", "1 MB", "10 MB"))
for label, runs in rows.items():
    runs.sort()
    cells = " ".join(f"{s:10.4f}" for _, s in runs)
    print(f"{label:24} {cells}   {runs[-1][1] / runs[0][1]:8.2f}")
'
