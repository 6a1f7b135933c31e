#!/bin/sh
# The terrain mesh's plane triangulation against scipy.spatial.Delaunay (Qhull) on the
# same lattice coordinates: median triangulation time of the runs and the peak memory of
# each process (from /usr/bin/time -v), with our/their ratios. Cases: random points (in
# random order), a jittered grid in row order and a survey-like file (row order, curb
# pairs 3 cm apart, national-grid coordinates), as "kind:points".
#   bench/terrain/run_terrain_bench.sh [--build FOLDER] [runs] [kind:points...]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program terrain_bench)
RUNS=${1:-3}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- random:100000 random:1000000 rows:40000 survey:41000
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Prints "<median seconds> <triangles> <peak kB>" of one command.
measure() {
    /usr/bin/time -v "$@" >"$WORK/out.txt" 2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    echo "$(cat "$WORK/out.txt") $rss"
}

for case in "$@"; do
    kind=${case%%:*}
    n=${case#*:}
    "$BENCH" "$kind" "$n" 1 "$WORK/lattice.txt" >/dev/null
    set -- $(measure "$BENCH" "$kind" "$n" "$RUNS")
    T_OURS=$1 N_OURS=$2 RSS_OURS=$3
    set -- $(measure /usr/bin/python3 "$HERE/scipy_bench.py" "$WORK/lattice.txt" "$RUNS")
    T_SCIPY=$1 N_SCIPY=$2 RSS_SCIPY=$3
    printf '%s, %d points: triangles ours %d, scipy %d\n' "$kind" "$n" "$N_OURS" "$N_SCIPY"
    printf '  time:  scipy %.3f s, ours %.3f s, ratio %.2f\n' "$T_SCIPY" "$T_OURS" \
        "$(echo "$T_OURS / $T_SCIPY" | bc -l)"
    printf '  peak memory: scipy %d kB, ours %d kB, ratio %.2f\n' "$RSS_SCIPY" "$RSS_OURS" \
        "$(echo "$RSS_OURS / $RSS_SCIPY" | bc -l)"
done
