#!/bin/sh
# Runs PacInterpreterBench and prints the time of the library's PAC interpreter for
# 10,000 URLs divided by libpacparser's on the same script and URLs, and the same for a run
# that parses the script each time.
# Usage: bench/pac_ratio.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program PacInterpreterBench)
"$program" --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
ours, parsing, theirs = runs["Pac_Korvex"], runs["Pac_KorvexParsingEachTime"], runs["Pac_Libpacparser"]
print(f"korvex {ours:9.2f} ms  libpacparser {theirs:9.2f} ms  ratio {ours / theirs:.3f} (per 10,000 URLs)")
print(f"korvex parsing each time {parsing:9.2f} ms  ratio {parsing / theirs:.3f}")
'
