#!/bin/sh
# The decorated export of a model of walls (10,000 by default, each with three layers of
# 50 building materials and one of 10 composites): read, decorated and written with the
# material report into the archive beside it. Beside it, on the same model: reading and
# writing with our StepFile (the floor: what any decoration must at least cost) and with
# IFC++ (ReaderSTEP and WriterSTEP, a peer reader and writer of IFC files). Prints time
# and peak memory (from /usr/bin/time -v) of each and the ratios, the host calls the
# decoration made, and checks the archive: unzip lists both members, the report has a line
# per layer, and IFC++ reads the decorated file.
#   bench/ifc_export/run_ifc_export_bench.sh [--build FOLDER] [walls] [materials]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
STEP_BENCH=$(bench_program step_bench)
EXPORT_BENCH=$(bench_program ifc_export_bench)
IFCPP_BENCH=$(bench_program ifcpp_bench 2>/dev/null || true)
WALLS=${1:-10000}
MATERIALS=${2:-50}
COMPOSITES=10
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 "$HERE/make_walls.py" "$WORK/model.ifc" "$WALLS" "$MATERIALS"
SIZE=$(stat -c %s "$WORK/model.ifc")
printf 'input: %d bytes, %s walls, %s materials, %s composites\n' "$SIZE" "$WALLS" "$MATERIALS" "$COMPOSITES"

# Runs a command under /usr/bin/time; sets OUT (its first output line), WALL (seconds)
# and RSS (peak kilobytes).
measure() {
    /usr/bin/time -v "$@" >"$WORK/out.txt" 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    OUT=$(head -n 1 "$WORK/out.txt")
    WALL=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

measure "$STEP_BENCH" "$WORK/model.ifc" "$WORK/written.ifc"
FLOOR_WALL=$WALL
FLOOR_RSS=$RSS
printf '%-36s %7.2f s  peak %8d kB\n' "ours: StepFile read and write" "$WALL" "$RSS"

measure "$EXPORT_BENCH" "$WORK/model.ifc" "$WALLS" "$MATERIALS" "$COMPOSITES"
set -- $OUT
OURS_WALL=$WALL
OURS_RSS=$RSS
printf '%-36s %7.2f s  peak %8d kB  (decoration and archive inside: %s s)\n' "ours: decorated export" "$WALL" \
    "$RSS" "$1"
printf 'host calls: %s element reads, %s material names, %s user-data lookups, %s lists, %s attribute lists\n' \
    "$2" "$3" "$4" "$5" "$6"
printf 'decorated export / StepFile read and write: time %s, peak memory %s\n' \
    "$(ratio "$OURS_WALL" "$FLOOR_WALL")" "$(ratio "$OURS_RSS" "$FLOOR_RSS")"

ARCHIVE="$WORK/$7"
unzip -l "$ARCHIVE" | awk 'NR > 3 && $4 != "" && $4 !~ /^-/ { print "archive member: " $4 " (" $1 " bytes)" }'
unzip -p "$ARCHIVE" mat_report.csv >"$WORK/report.csv"
LINES=$(python3 -c 'import csv, sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], newline=""), delimiter=";")))' \
    "$WORK/report.csv")
[ "$LINES" -eq $((WALLS * 3 + 1)) ] || { echo "the report has $LINES lines, expected $((WALLS * 3 + 1))" >&2; exit 1; }
printf 'report: %s lines (a header and one per layer)\n' "$LINES"

# The decorated file is several times the model: reading it (every record expanded, as
# the records the decoration adds stand) and writing it is the floor on the output side.
unzip -p "$ARCHIVE" model.ifc >"$WORK/decorated.ifc"
measure "$STEP_BENCH" --expand "$WORK/decorated.ifc" "$WORK/rewritten.ifc"
printf '%-36s %7.2f s  peak %8d kB  (%d bytes)\n' "ours: decorated file read, expanded, written" "$WALL" "$RSS" \
    "$(stat -c %s "$WORK/decorated.ifc")"
printf 'decorated export / that: time %s, peak memory %s\n' "$(ratio "$OURS_WALL" "$WALL")" \
    "$(ratio "$OURS_RSS" "$RSS")"

if [ -n "$IFCPP_BENCH" ]; then
    measure "$IFCPP_BENCH" "$WORK/model.ifc" "$WORK/ifcpp.ifc"
    printf '%-36s %7.2f s  peak %8d kB\n' "IFC++: read and write" "$WALL" "$RSS"
    printf 'decorated export / IFC++ read and write: time %s, peak memory %s\n' \
        "$(ratio "$OURS_WALL" "$WALL")" "$(ratio "$OURS_RSS" "$RSS")"
    measure "$IFCPP_BENCH" "$WORK/decorated.ifc"
    set -- $OUT
    printf 'IFC++ reads the decorated file: %s entities\n' "$1"
else
    echo "IFC++ (ifcpp_bench) not built: install libifcplusplus-dev (scripts/packages-tools.txt)"
fi
