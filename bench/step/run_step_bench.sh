#!/bin/sh
# The STEP reader and writer against IFC++ (ReaderSTEP, a peer reader of IFC files) and
# cat (the floor), on an IFC file of about 200 MB made by tiling a real sample's data
# section with ids moved per tile. IFC++ also reads back the file we wrote, as an
# independent check of the writer. Prints MB/s and peak memory (from /usr/bin/time -v)
# divided by the file size for each.
#   bench/step/run_step_bench.sh [--build FOLDER] [megabytes] [source.ifc]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program step_bench)
# IFC++ is built only where its sources were found.
IFCPP=$(bench_program ifcpp_bench 2>/dev/null || true)
MB=${1:-200}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=${2:-$HERE/../../korvex_common/tests/data/real/ifc/slab-standard-case.ifc}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

TILES=$(python3 "$HERE/make_ifc.py" "$SOURCE" "$WORK/model.ifc" "$MB")
SIZE=$(stat -c %s "$WORK/model.ifc")

# Runs a command under /usr/bin/time; sets OUT (its first output line), WALL (seconds)
# and RSS (peak kilobytes).
measure() {
    /usr/bin/time -v "$@" >"$WORK/out.txt" 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    OUT=$(head -n 1 "$WORK/out.txt")
    WALL=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
}
rate() { awk -v b="$SIZE" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / 1048576 / s : 0) }'; }
ratio() { awk -v k="$1" -v b="$SIZE" 'BEGIN { printf "%.2f", k * 1024 / b }'; }

printf 'input: %d bytes (%s tiles of %s)\n' "$SIZE" "$TILES" "$(basename "$SOURCE")"

measure cat "$WORK/model.ifc"
printf '%-28s %8.1f MB/s  peak %8d kB  %5s x file\n' "cat" "$(rate "$WALL")" "$RSS" "$(ratio "$RSS")"

measure "$BENCH" "$WORK/model.ifc"
set -- $OUT
RECORDS=$1
printf '%-28s %8.1f MB/s  peak %8d kB  %5s x file  (%s records)\n' "ours: read" "$(rate "$2")" "$RSS" \
    "$(ratio "$RSS")" "$RECORDS"

measure "$BENCH" "$WORK/model.ifc" "$WORK/written.ifc"
set -- $OUT
printf '%-28s %8.1f MB/s  peak %8d kB  %5s x file\n' "ours: read, then write" "$(rate "$3")" "$RSS" \
    "$(ratio "$RSS")"

measure "$BENCH" --expand "$WORK/model.ifc"
printf '%-28s %8s       peak %8d kB  %5s x file\n' "ours: every record expanded" "" "$RSS" "$(ratio "$RSS")"

if [ -n "$IFCPP" ]; then
    measure "$IFCPP" "$WORK/model.ifc"
    set -- $OUT
    printf '%-28s %8.1f MB/s  peak %8d kB  %5s x file  (%s entities)\n' "IFC++: read" "$(rate "$2")" "$RSS" \
        "$(ratio "$RSS")" "$1"
    measure "$IFCPP" "$WORK/written.ifc"
    set -- $OUT
    [ "$1" = "$RECORDS" ] || { echo "IFC++ read $1 entities from our written file, we wrote $RECORDS" >&2; exit 1; }
    printf 'IFC++ reads our written file: %s entities, as many as we wrote\n' "$1"
else
    echo "IFC++ (ifcpp_bench) not built: install libifcplusplus-dev (scripts/packages-tools.txt)"
fi
