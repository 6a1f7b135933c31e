#!/bin/sh
# Runs ElementJsonBench and prints the time of writing and reading back the JSON of
# 10,000 walls through the element holders divided by plain jsoncpp code doing the same.
# Usage: bench/element_json_ratio.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program ElementJsonBench)
"$program" --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
ours, plain = runs["ElementJson_Korvex"], runs["ElementJson_Jsoncpp"]
print(f"holders {ours:9.2f} ms  plain jsoncpp {plain:9.2f} ms  ratio {ours / plain:.3f} (per 10,000 walls)")
'
