#!/bin/sh
# Runs DrawingReaderBench and prints the time of reading the 100,000-element drawing into
# the drawing model divided by the time of a bare TinyXML load of the same file.
# Usage: bench/drawing_ratio.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program DrawingReaderBench)
# Both sides alternate in random order and stay on one CPU, so a slow spell of the machine
# weighs on both alike.
pin=""
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1))"
$pin "$program" --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
model, tiny = runs["DrawingReader_Model"], runs["DrawingReader_TinyXml"]
print(f"drawing model {model:8.1f} ms  bare TinyXML {tiny:8.1f} ms  ratio {model / tiny:.2f}")
'
