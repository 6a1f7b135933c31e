#!/bin/sh
# The decorated export of models of walls (10,000, 20,000 and 40,000 by default, each wall
# with three layers of 50 building materials and one of 10 composites): read, decorated
# and written with the material report into the archive beside it. For each size: time
# (wall clock and CPU), time per wall and peak memory (from /usr/bin/time -v) against the
# model file and against the decorated file; then how time per wall grows from the
# smallest model to the largest (linear work keeps it flat). On the largest model, beside
# it: reading and writing with our StepFile (the floor: what any decoration must at least
# cost) and with IFC++ (ReaderSTEP and WriterSTEP, a peer reader and writer of IFC files).
# Checks each archive: unzip lists both members, the report has a line per layer, and
# IFC++ reads the decorated file.
#   bench/ifc_export/run_ifc_export_bench.sh [--build FOLDER] [walls ...] [--materials N]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
STEP_BENCH=$(bench_program step_bench)
EXPORT_BENCH=$(bench_program ifc_export_bench)
IFCPP_BENCH=$(bench_program ifcpp_bench 2>/dev/null || true)
MATERIALS=50
SIZES=
while [ $# -gt 0 ]; do
    case "$1" in
    --materials) MATERIALS=$2; shift 2 ;;
    *) SIZES="$SIZES $1"; shift ;;
    esac
done
SIZES=${SIZES:-10000 20000 40000}
COMPOSITES=10
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Runs a command under /usr/bin/time; sets OUT (its first output line), WALL and CPU
# (seconds) and RSS (peak kilobytes).
measure() {
    /usr/bin/time -v "$@" >"$WORK/out.txt" 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    OUT=$(head -n 1 "$WORK/out.txt")
    WALL=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    CPU=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$WORK/time.txt")
    RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
per_wall() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.1f", s * 1e6 / n }'; }

printf 'machine load at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%7s %10s %10s %7s %7s %9s %9s %10s %7s %10s\n' walls model_MB decor_MB wall_s cpu_s us/wall cpu_us/w peak_kB x_model x_decorated
FIRST_WALL= FIRST_CPU= LAST_WALL= LAST_CPU=
for WALLS in $SIZES; do
    MODEL="$WORK/model$WALLS.ifc"
    python3 "$HERE/make_walls.py" "$MODEL" "$WALLS" "$MATERIALS"
    SIZE=$(stat -c %s "$MODEL")
    measure "$EXPORT_BENCH" "$MODEL" "$WALLS" "$MATERIALS" "$COMPOSITES"
    set -- $OUT
    CALLS="$2 element reads, $3 material names, $4 user-data lookups, $5 lists, $6 attribute lists"
    ARCHIVE="$WORK/$7"
    NAMES=$(unzip -Z1 "$ARCHIVE" | sort | tr '\n' ' ')
    [ "$NAMES" = "mat_report.csv model$WALLS.ifc " ] || { echo "archive members: $NAMES" >&2; exit 1; }
    unzip -p "$ARCHIVE" "model$WALLS.ifc" >"$WORK/decorated.ifc"
    DECORATED=$(stat -c %s "$WORK/decorated.ifc")
    LINES=$(unzip -p "$ARCHIVE" mat_report.csv |
        python3 -c 'import csv, sys; print(sum(1 for _ in csv.reader(sys.stdin, delimiter=";")))')
    [ "$LINES" -eq $((WALLS * 3 + 1)) ] || { echo "the report has $LINES lines, expected $((WALLS * 3 + 1))" >&2; exit 1; }
    rm -f "$ARCHIVE"
    US=$(per_wall "$WALL" "$WALLS")
    CPU_US=$(per_wall "$CPU" "$WALLS")
    printf '%7d %10.1f %10.1f %7.2f %7.2f %9s %9s %10d %7s %10s\n' "$WALLS" "$(ratio "$SIZE" 1048576)" \
        "$(ratio "$DECORATED" 1048576)" "$WALL" "$CPU" "$US" "$CPU_US" "$RSS" "$(ratio "$((RSS * 1024))" "$SIZE")" \
        "$(ratio "$((RSS * 1024))" "$DECORATED")"
    FIRST_WALL=${FIRST_WALL:-$US}
    FIRST_CPU=${FIRST_CPU:-$CPU_US}
    LAST_WALL=$US LAST_CPU=$CPU_US
    LARGEST=$WALLS LARGEST_RSS=$RSS LARGEST_WALL=$WALL
done
printf 'host calls at %s walls: %s\n' "$LARGEST" "$CALLS"
printf 'time per wall, largest / smallest model: wall clock %s, CPU %s (linear: about 1)\n' \
    "$(ratio "$LAST_WALL" "$FIRST_WALL")" "$(ratio "$LAST_CPU" "$FIRST_CPU")"
printf 'report: a header and one line per layer, as expected\n'

MODEL="$WORK/model$LARGEST.ifc"
measure "$STEP_BENCH" "$MODEL" "$WORK/written.ifc"
printf '%-36s %7.2f s  peak %8d kB\n' "ours: StepFile read and write" "$WALL" "$RSS"
printf 'decorated export / StepFile read and write: time %s, peak memory %s\n' \
    "$(ratio "$LARGEST_WALL" "$WALL")" "$(ratio "$LARGEST_RSS" "$RSS")"

# The decorated file is several times the model: reading it (every record expanded, as
# the records the decoration adds stood before they were packed) and writing it is the
# floor on the output side.
measure "$STEP_BENCH" --expand "$WORK/decorated.ifc" "$WORK/rewritten.ifc"
printf '%-36s %7.2f s  peak %8d kB  (%d bytes)\n' "ours: decorated file read, expanded, written" "$WALL" "$RSS" \
    "$(stat -c %s "$WORK/decorated.ifc")"
printf 'decorated export / that: time %s, peak memory %s\n' "$(ratio "$LARGEST_WALL" "$WALL")" \
    "$(ratio "$LARGEST_RSS" "$RSS")"

if [ -n "$IFCPP_BENCH" ]; then
    measure "$IFCPP_BENCH" "$MODEL" "$WORK/ifcpp.ifc"
    printf '%-36s %7.2f s  peak %8d kB\n' "IFC++: read and write" "$WALL" "$RSS"
    printf 'decorated export / IFC++ read and write: time %s, peak memory %s\n' \
        "$(ratio "$LARGEST_WALL" "$WALL")" "$(ratio "$LARGEST_RSS" "$RSS")"
    measure "$IFCPP_BENCH" "$WORK/decorated.ifc"
    set -- $OUT
    printf 'IFC++ reads the decorated file: %s entities\n' "$1"
else
    echo "IFC++ (ifcpp_bench) not built: install libifcplusplus-dev (scripts/packages-tools.txt)"
fi
printf 'machine load at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
