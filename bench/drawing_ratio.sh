#!/bin/sh
# Runs DrawingReaderBench and prints the time of reading the 100,000-element drawing into
# the drawing model divided by the time of a bare TinyXML load of the same file; then the
# times of the drawing and library readers refusing the 8 KB document whose entities would
# expand to 5.2 MB, and of reading ill-formed libraries of "&" (0.16 and 1.6 MB; time per MB
# flat when reading is linear).
# Usage: bench/drawing_ratio.sh [--build FOLDER] (bench/README.md)
set -e
. "$(dirname "$0")/support/bench_build.sh"
program=$(bench_program DrawingReaderBench)
# Both sides alternate in random order and stay on one CPU, so a slow spell of the machine
# weighs on both alike.
pin=""
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1))"
$pin "$program" --benchmark_filter='DrawingReader_Model|DrawingReader_TinyXml|XmlReaders|LibraryReader' \
    --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true | python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
model, tiny = runs["DrawingReader_Model"], runs["DrawingReader_TinyXml"]
print(f"drawing model {model:8.1f} ms  bare TinyXML {tiny:8.1f} ms  ratio {model / tiny:.2f}")
drawing, library = runs["XmlReaders_EntityAmplification/0"], runs["XmlReaders_EntityAmplification/1"]
print(f"8 KB expanding beyond its bound, refused: drawing reader {drawing:8.3f} ms  library reader {library:8.3f} ms")
small, large = runs["LibraryReader_Ampersands/160"], runs["LibraryReader_Ampersands/1600"]
print(f"ill-formed library of \"&\": 0.16 MB {small:8.2f} ms  1.6 MB {large:8.2f} ms  per MB 1.6/0.16 {large / small / 10:.2f}")
'
