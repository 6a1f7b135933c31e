#!/bin/sh
# CDBAccess storing count building materials (one commit each) and reading each by id,
# against python3's sqlite3 running the same bound statements, both on tmpfs (/dev/shm).
#   bench/materials_db/run_materials_db_bench.sh [--build FOLDER] [count]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program materials_db_bench)
COUNT=${1:-100000}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /dev/shm/materials_db_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

set -- $("$BENCH" "$WORK/ours.db" "$COUNT")
STORE_OURS=$1 READ_OURS=$2
"$BENCH" "$WORK/python.db" 0 >/dev/null # the same schema, made by CDBAccess
set -- $(/usr/bin/python3 "$HERE/python_bench.py" "$WORK/python.db" "$COUNT")
STORE_PY=$1 READ_PY=$2
printf '%d building materials:\n' "$COUNT"
printf '  store: python3 %.3f s, ours %.3f s, ratio %.2f\n' "$STORE_PY" "$STORE_OURS" \
    "$(echo "$STORE_OURS / $STORE_PY" | bc -l)"
printf '  read:  python3 %.3f s, ours %.3f s, ratio %.2f\n' "$READ_PY" "$READ_OURS" \
    "$(echo "$READ_OURS / $READ_PY" | bc -l)"
