#!/usr/bin/env bash
# The stand-in host under a mixed load, as a page and its neighbours give it: wrk over 8
# keep-alive connections reads /element/wall (every request run on the host's main thread)
# while long polls wait parked (half POST /event, half GET /selection?listen=1) and
# archives are posted to /process (64 at a time; one is processed at once, the others are
# answered busy). Prints wrk's requests/s and p50/p99 with no other load and under it (and
# the ratio), whether every poll, read and archive was answered, and the host's threads
# and descriptors at the start, at their peak and once its idle workers have ended.
#   bench/server/run_load_bench.sh [--build FOLDER] [seconds per run] [polls] [archives] [worker idle ms]
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
SECONDS_PER_RUN=${1:-5}
POLLS=${2:-500}
ARCHIVES=${3:-200}
IDLE_MS=${4:-2000}

for program in wrk taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done
HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

start_standin_host --worker-idle-ms "$IDLE_MS"
BASE="http://127.0.0.1:$PORT"

threads() { ls "/proc/$HOST_PID/task" | wc -l; }
descriptors() { ls "/proc/$HOST_PID/fd" | wc -l; }

# wrk over 8 keep-alive connections on /element/wall: "requests/s p50_us p99_us non2xx".
measure() {
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d"${SECONDS_PER_RUN}s" --latency -H "$TOKEN_HEADER" "$BASE/element/wall")
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out") $(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us)" \
    "$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)" \
    "$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { n += 1 } END { print n + 0 }' <<<"$out")"
}

python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("note.txt", "archived")' "$WORK/a.zip"

taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d1s -H "$TOKEN_HEADER" "$BASE/element/wall" >/dev/null # warm-up
sleep "$(awk -v ms="$IDLE_MS" 'BEGIN { print ms / 1000 + 1 }')" # the warm-up's workers end
START_THREADS=$(threads)
START_FDS=$(descriptors)
read -r quiet_rps quiet_p50 quiet_p99 quiet_bad < <(measure)

taskset -c "$CLIENT_CPUS" python3 bench/server/longpolls.py "$PORT" "$POLLS" "$TOKEN_HEADER" "$WORK/go" \
  >"$WORK/polls.log" 2>&1 &
polls=$!
for _ in $(seq 600); do grep -q "^parked" "$WORK/polls.log" && break; sleep 0.05; done
grep -q "^parked" "$WORK/polls.log" || { echo "polls not sent: $(cat "$WORK/polls.log")" >&2; exit 1; }
urls=()
for _ in $(seq "$ARCHIVES"); do urls+=(-o /dev/null "$BASE/process"); done
taskset -c "$CLIENT_CPUS" curl -s --no-progress-meter --parallel --parallel-max 64 --max-time 300 -w "%{http_code}\n" \
  -H "$TOKEN_HEADER" -H 'Content-Disposition: attachment; filename="a.zip"' --data-binary "@$WORK/a.zip" "${urls[@]}" \
  >"$WORK/archives.log" 2>&1 &
archives=$!
( peak=0; while [[ ! -e "$WORK/loaded" ]]; do n=$(threads); ((n > peak)) && peak=$n; sleep 0.02; done; echo "$peak" >"$WORK/peak" ) &
sampler=$!
read -r load_rps load_p50 load_p99 load_bad < <(measure)
wait "$archives" || true
touch "$WORK/loaded" "$WORK/go"
wait "$polls" || true
wait "$sampler"
PEAK_THREADS=$(cat "$WORK/peak")
accepted=$(grep -c '^202$' "$WORK/archives.log" || true)
busy=$(grep -c '^400$' "$WORK/archives.log" || true)
sleep "$(awk -v ms="$IDLE_MS" 'BEGIN { print ms / 1000 + 1 }')"
END_THREADS=$(threads)
END_FDS=$(descriptors)

echo "GET /element/wall on the stand-in host, wrk with 8 connections, ${SECONDS_PER_RUN} s per run"
echo "host on CPUs $SERVER_CPUS, wrk, the polls and curl on CPUs $CLIENT_CPUS; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %10s %10s %8s\n' run requests/s p50_us p99_us non-2xx
printf '%-34s %12.0f %10.1f %10.1f %8d\n' "alone" "$quiet_rps" "$quiet_p50" "$quiet_p99" "$quiet_bad"
printf '%-34s %12.0f %10.1f %10.1f %8d\n' "with $POLLS polls, $ARCHIVES archives" "$load_rps" "$load_p50" "$load_p99" "$load_bad"
awk -v a="$load_rps" -v b="$quiet_rps" 'BEGIN { printf "requests/s under load / alone: %.2f\n", a / b }'
echo "polls: $(sed -n 's/^answered //p' "$WORK/polls.log")"
echo "archives: $accepted accepted, $busy answered busy, $((ARCHIVES - accepted - busy)) without an answer"
echo "threads: $START_THREADS at the start, $PEAK_THREADS at the peak, $END_THREADS once idle workers ended ($IDLE_MS ms)"
echo "descriptors: $START_FDS at the start, $END_FDS after"
