#!/bin/sh
# The VFK reader and SVG writer (parse, then drawing) against GDAL's VFK driver under
# `ogrinfo -ro -al -so`, on a VFK file of about 200 MB made by tiling bylany.vfk with
# fresh IDs; each reads its own copy in a scratch folder (GDAL leaves a database beside
# the file). Prints wall time and peak memory (from /usr/bin/time -v) and our/their ratios.
#   bench/cadastre/run_vfk_bench.sh [--build FOLDER] [megabytes] [source.vfk]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program vfk_bench)
MB=${1:-200}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=${2:-$HERE/../../korvex_common/tests/data/real/vfk/bylany.vfk}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

mkdir "$WORK/ours" "$WORK/gdal"
TILES=$(python3 "$HERE/make_vfk.py" "$SOURCE" "$WORK/ours/map.vfk" "$MB")
cp "$WORK/ours/map.vfk" "$WORK/gdal/map.vfk"
SIZE=$(stat -c %s "$WORK/ours/map.vfk")

# Wall seconds and peak resident kilobytes of one run.
measure() {
    /usr/bin/time -v "$@" >/dev/null 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    echo "$wall $rss"
}

set -- $(measure "$BENCH" "$WORK/ours/map.vfk")
T_OURS=$1 RSS_OURS=$2
xmllint --noout "$WORK/ours/map.svg"
set -- $(measure ogrinfo -ro -al -so "$WORK/gdal/map.vfk")
T_GDAL=$1 RSS_GDAL=$2

printf 'input: %d bytes (%s tiles of bylany)\n' "$SIZE" "$TILES"
printf 'time:  ogrinfo %.2f s, ours (parse + SVG) %.2f s, ratio %.3f\n' "$T_GDAL" "$T_OURS" \
    "$(echo "$T_OURS / $T_GDAL" | bc -l)"
printf 'peak memory: ogrinfo %d kB, ours %d kB; ours / file size %.2f\n' "$RSS_GDAL" "$RSS_OURS" \
    "$(echo "$RSS_OURS * 1024 / $SIZE" | bc -l)"
