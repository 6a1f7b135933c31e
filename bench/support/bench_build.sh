# One calling form for every benchmark script, sourced by each of them:
#   bench/<script> [--build FOLDER] [the script's own arguments...]
# FOLDER is a build folder with the benchmarks (-DKORVEX_BUILD_BENCH=ON); by default the
# "bench" preset's build-bench in the repository, configured on first use. The inputs come
# from the repository. After sourcing, bench_program TARGET builds that target in the
# folder and prints the path of its program.
KORVEX_ROOT=$(cd "$(dirname "$0")" && while [ ! -f CMakePresets.json ] && [ "$PWD" != / ]; do cd ..; done && pwd)
KORVEX_BENCH_BUILD="$KORVEX_ROOT/build-bench"
if [ "${1:-}" = --build ]; then
    KORVEX_BENCH_BUILD=$(cd "${2:?--build needs a build folder}" && pwd) || exit 2
    shift 2
elif [ ! -f "$KORVEX_BENCH_BUILD/build.ninja" ]; then
    (cd "$KORVEX_ROOT" && cmake --preset bench >/dev/null) || exit 1
fi

# Builds the target quietly (its output shown when it fails) and prints its program's path.
bench_program() {
    if ! log=$(cmake --build "$KORVEX_BENCH_BUILD" --target "$1" 2>&1); then
        printf '%s\n' "$log" >&2
        return 1
    fi
    find "$KORVEX_BENCH_BUILD" -path '*/CMakeFiles' -prune -o -type f -perm -u+x -name "$1" -print | head -n 1
}
