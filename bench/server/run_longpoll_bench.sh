#!/usr/bin/env bash
# GET /ping on the stand-in host while long polls wait (POST /event and
# GET /selection?listen=1, parked with the server): wrk's p50 and p99 latency and requests/s
# with no poll open and with each count of open polls, and how long one selection change
# takes to answer every poll.
#   bench/server/run_longpoll_bench.sh [seconds per run] [poll counts...]
# Builds what it needs in build-bench (the "bench" preset). The host runs on two CPUs, wrk
# and the polls on two others (fewer CPUs: all share them).
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_RUN=${1:-5}
shift || true
COUNTS=("${@:-1000}")
BUILD=build-bench

for program in wrk taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done
[[ -f "$BUILD/build.ninja" ]] || cmake --preset bench >/dev/null
cmake --build --preset bench --target korvex_standin_host >/dev/null
HOST="$BUILD/korvex_common/korvex_standin_host"

. bench/server/server_bench_run.sh

start_standin_host

# wrk over 8 keep-alive connections: "requests/s p50_us p99_us".
measure() {
  local url="http://127.0.0.1:$PORT/ping" out
  taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d1s -H "$TOKEN_HEADER" "$url" >/dev/null # warm-up
  out=$(taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d"${SECONDS_PER_RUN}s" --latency -H "$TOKEN_HEADER" "$url")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "ping: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out") $(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us)" \
    "$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)"
}

echo "GET /ping on the stand-in host while long polls wait; wrk, 8 connections, ${SECONDS_PER_RUN} s per run"
echo "host on CPUs $SERVER_CPUS, wrk and the polls on CPUs $CLIENT_CPUS"
printf '%8s %12s %10s %10s  %s\n' polls requests/s p50_us p99_us "one selection change answers every poll"
read -r rps p50 p99 < <(measure)
printf '%8d %12.0f %10.1f %10.1f  %s\n' 0 "$rps" "$p50" "$p99" "-"
for count in "${COUNTS[@]}"; do
  rm -f "$WORK/go"
  taskset -c "$CLIENT_CPUS" python3 bench/server/longpolls.py "$PORT" "$count" "$TOKEN_HEADER" "$WORK/go" \
    >"$WORK/polls.log" 2>&1 &
  polls=$!
  for _ in $(seq 600); do grep -q "^parked" "$WORK/polls.log" && break; sleep 0.05; done
  grep -q "^parked" "$WORK/polls.log" || { echo "polls not sent: $(cat "$WORK/polls.log")" >&2; exit 1; }
  sleep 0.5 # the last ones reach their wait
  read -r rps p50 p99 < <(measure)
  touch "$WORK/go"
  wait "$polls"
  printf '%8d %12.0f %10.1f %10.1f  %s\n' "$count" "$rps" "$p50" "$p99" "$(sed -n 's/^answered //p' "$WORK/polls.log")"
done
