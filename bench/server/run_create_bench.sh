#!/usr/bin/env bash
# Elements created in one request: the stand-in host (sample model) given 1,000, 4,000 and
# 16,000 new walls in one POST to "element/wall", a fresh host for each count. Each new
# element gets the next free id of its type at once, so the time per wall stays the same
# from the smallest request to the largest (ids found by scanning the model grew with the
# square of the count: minutes for 16,000). Reference: the same host's list of all the
# walls it then holds, one request.
#   bench/server/run_create_bench.sh [--build FOLDER] [counts...]
# Prints per count the time of the creation and of the list, the time per wall, and the
# time per wall against the smallest count's (1.0 = linear).
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(1000 4000 16000)

for program in taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

declare -A CREATE LIST
for count in "${COUNTS[@]}"; do
  python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.write("{\"elements\":[" + ",".join(["{\"header\":{}}"] * n) + "]}")' \
    "$count" >"$WORK/walls.json"
  start_standin_host
  CREATE[$count]=$(timed_request -X POST --data-binary "@$WORK/walls.json" "http://127.0.0.1:$PORT/element/wall")
  made=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$WORK/answer" 2>/dev/null || echo 0)
  ((made == count)) || { echo "$count walls: the host made $made: $(head -c 300 "$WORK/answer")" >&2; exit 1; }
  LIST[$count]=$(timed_request "http://127.0.0.1:$PORT/element/wall")
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
done

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
echo "Walls created in one request, the host on CPUs $SERVER_CPUS, curl on CPUs $CLIENT_CPUS"
printf '%8s %12s %12s %14s %12s %18s\n' walls create_ms list_ms create_us/wall per-wall_vs_${COUNTS[0]} create/list
for count in "${COUNTS[@]}"; do
  awk -v n="$count" -v c="${CREATE[$count]}" -v l="${LIST[$count]}" -v n0="${COUNTS[0]}" -v c0="${CREATE[${COUNTS[0]}]}" \
    'BEGIN { printf "%8d %12.1f %12.1f %14.2f %12.2f %18.2f\n", n, c / 1000, l / 1000, c / n, (c / n) / (c0 / n0), c / l }'
done
