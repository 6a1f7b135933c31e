#!/bin/sh
# Runs StreamStackBench and prints, per operation, the time through the stream stack
# divided by the time of the direct mbedTLS/zlib calls.
# Usage: bench/stream_stack_ratios.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program StreamStackBench)
# The stack and direct runs alternate in random order and stay on one CPU, so a slow spell
# of the machine (frequency, neighbours) weighs on both sides alike instead of on one.
pin=""
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1))"
$pin "$program" --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
for name in sorted({n.split("_")[0] for n in runs}):
    direct, stack = runs[name + "_Direct"], runs[name + "_Stack"]
    print(f"{name:8s} direct {direct:9.1f} ms  stack {stack:9.1f} ms  ratio {stack / direct:.3f}")
'
