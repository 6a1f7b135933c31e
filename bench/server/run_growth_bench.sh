#!/usr/bin/env bash
# What the stand-in host keeps for the rest of its life per request: for each kind of request
# (reads, posts, message boxes, file jobs, refused and malformed requests...) ROUNDS requests
# after a warm-up, with the bytes its allocator holds in use read (malloc_stats through gdb)
# before and after.
#   bench/server/run_growth_bench.sh [--build FOLDER] [ROUNDS] [KIND-TEXT]
# Prints the bytes kept per request of each kind. Reference: a server that keeps nothing per
# request keeps 0 (a few bytes either way are the allocator's noise).
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
ROUNDS=${1:-1000}
ONLY=${2:-}

for program in gdb taskset python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

start_standin_host
echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
python3 "$KORVEX_ROOT/bench/server/growth.py" "$HOST_PID" "$PORT" "${TOKEN_HEADER#*: }" "$WORK/host.log" \
  "$ROUNDS" "$ONLY" </dev/null
kill -TERM "$HOST_PID"
wait "$HOST_PID" 2>/dev/null || true
