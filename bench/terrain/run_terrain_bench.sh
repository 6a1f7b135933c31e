#!/bin/sh
# The terrain mesh's plane triangulation against scipy.spatial.Delaunay (Qhull) on the
# same lattice coordinates of random points: median triangulation time of 5 runs and
# the peak memory of each process (from /usr/bin/time -v), with our/their ratios.
#   bench/terrain/run_terrain_bench.sh <path of terrain_bench> [point counts...]
set -eu
BENCH=${1:?path of the terrain_bench program}
shift
[ $# -gt 0 ] || set -- 100000 1000000
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
RUNS=5

# Prints "<median seconds> <triangles> <peak kB>" of one command.
measure() {
    /usr/bin/time -v "$@" >"$WORK/out.txt" 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    echo "$(cat "$WORK/out.txt") $rss"
}

for n in "$@"; do
    "$BENCH" "$n" 1 "$WORK/lattice.txt" >/dev/null
    set -- $(measure "$BENCH" "$n" "$RUNS")
    T_OURS=$1 N_OURS=$2 RSS_OURS=$3
    set -- $(measure /usr/bin/python3 "$HERE/scipy_bench.py" "$WORK/lattice.txt" "$RUNS")
    T_SCIPY=$1 N_SCIPY=$2 RSS_SCIPY=$3
    printf '%d points: triangles ours %d, scipy %d\n' "$n" "$N_OURS" "$N_SCIPY"
    printf '  time:  scipy %.3f s, ours %.3f s, ratio %.2f\n' "$T_SCIPY" "$T_OURS" \
        "$(echo "$T_OURS / $T_SCIPY" | bc -l)"
    printf '  peak memory: scipy %d kB, ours %d kB, ratio %.2f\n' "$RSS_SCIPY" "$RSS_OURS" \
        "$(echo "$RSS_OURS / $RSS_SCIPY" | bc -l)"
done
