#!/usr/bin/env bash
# Settings posted in one request: the stand-in host given 1,000 to 40,000 new settings in one
# POST to "config", a fresh host (and settings file) for each count. The members are set
# together and the file written once, so the time per member stays the same from the smallest
# post to the largest (a write and a sync of the whole file per member grew with the square
# of the count: 8 minutes for 30,000). Reference: python3's configparser writing the same
# settings into a file once, synced and renamed into place as the host writes it.
#   bench/server/run_config_bench.sh [--build FOLDER] [counts...]
# Prints per count the time of the post and of python's write, the time per member, the time
# per member against the smallest count's (1.0 = flat), and post/python.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(1000 2000 5000 10000 20000 40000)

for program in taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

declare -A POST PYTHON
for count in "${COUNTS[@]}"; do
  python3 -c 'import json, sys; n = int(sys.argv[1]); json.dump({"bench%05d" % i: "v%d" % i for i in range(n)}, sys.stdout)' \
    "$count" >"$WORK/settings.json"
  rm -rf "$WORK/root"
  start_standin_host
  POST[$count]=$(timed_request -X POST --data-binary "@$WORK/settings.json" "http://127.0.0.1:$PORT/config") ||
    { echo "$count settings: the post failed (${POST[$count]:-}): $(head -c 300 "$WORK/answer")" >&2; exit 1; }
  timed_request "http://127.0.0.1:$PORT/config" >/dev/null
  stored=$(python3 -c 'import json, sys; print(sum(1 for k in json.load(open(sys.argv[1])) if k.startswith("bench")))' "$WORK/answer")
  ((stored == count)) || { echo "$count settings: the host holds $stored" >&2; exit 1; }
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  PYTHON[$count]=$(taskset -c "$SERVER_CPUS" python3 - "$WORK/settings.json" "$WORK/python.ini" <<'PY'
import configparser, json, os, sys, time
settings = json.load(open(sys.argv[1]))
start = time.perf_counter()
parser = configparser.ConfigParser(interpolation=None)
parser.optionxform = str.lower
parser["Zentrak"] = settings
with open(sys.argv[2] + ".tmp", "w") as out:
    parser.write(out)
    out.flush()
    os.fsync(out.fileno())
os.replace(sys.argv[2] + ".tmp", sys.argv[2])
print(round((time.perf_counter() - start) * 1000000))
PY
)
done

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
echo "Settings set in one POST to config, the host on CPUs $SERVER_CPUS, curl on CPUs $CLIENT_CPUS"
printf '%8s %12s %12s %16s %16s %12s\n' members post_ms python_ms post_us/member per-member_vs_${COUNTS[0]} post/python
for count in "${COUNTS[@]}"; do
  awk -v n="$count" -v p="${POST[$count]}" -v r="${PYTHON[$count]}" -v n0="${COUNTS[0]}" -v p0="${POST[${COUNTS[0]}]}" \
    'BEGIN { printf "%8d %12.1f %12.1f %16.2f %16.2f %12.2f\n", n, p / 1000, r / 1000, p / n, (p / n) / (p0 / n0), p / r }'
done
