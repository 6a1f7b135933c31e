#!/usr/bin/env bash
# Memory of JSON posts: the stand-in host with models of 10,000, 20,000 and 40,000 walls,
# a fresh host for each. The host is asked for every wall as the web UI reads them
# (attributes, placement, quantities) and is posted all of them back as one modification
# of "element/wall": the largest post a page makes. Then the same number of bytes of tiny
# values ([1,1,...]), which cost the JSON library about 100 bytes a value: the host refuses
# them (413) from its estimate instead of parsing them. Then, to the attribute route
# "attribute/pen", an object of as many bytes of tiny members ({"a0":1,...}), which the host
# takes as a new pen (the parse and the hand-over under one bound), and the tiny values.
#   bench/server/run_json_memory_bench.sh [--build FOLDER] [wall counts...]
# Prints per post its size, the host's peak resident memory during the post above what it
# held before, per MiB posted, and what it holds after the post above before (memory given
# back). Reference: python3's json.loads of the same text, its peak per MiB.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(10000 20000 40000)

for program in taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

# Resident KiB of the host now, and its peak since the last reset.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$HOST_PID/status"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$HOST_PID/status"; }

# The model of the sample with its walls replaced by a grid of N walls.
make_model() {
  python3 - "$1" "$KORVEX_ROOT/hosts/standin/sample_model.json" >"$WORK/model.json" <<'EOF'
import json, sys
count, sample = int(sys.argv[1]), json.load(open(sys.argv[2]))
walls = [{"type": "wall", "id": "W%d" % (i + 1), "story": i % 3, "pen": 1 + i % 3,
          "start": [float(i % 100), float(i // 100)], "end": [float(i % 100) + 1.0, float(i // 100)],
          "height": 3.0, "thickness": 0.3} for i in range(count)]
sample["elements"] = walls + [e for e in sample["elements"] if e["type"] != "wall"]
json.dump(sample, sys.stdout)
EOF
}

# One post of the file to the route (element/wall unless given): its status; the memory
# figures into BEFORE, PEAK, AFTER.
measure_post() {
  BEFORE=$(rss_kib)
  echo 5 >"/proc/$HOST_PID/clear_refs" # the peak starts from now
  STATUS=$(curl -s --max-time 600 -o "$WORK/answer" -w '%{http_code}' -H "$TOKEN_HEADER" -H "Expect:" \
    --data-binary "@$1" "http://127.0.0.1:$PORT/${2:-element/wall}")
  PEAK=$(peak_kib)
  # The host gives memory back once the answer is out: what it holds when that settles.
  AFTER=$(rss_kib)
  for _ in $(seq 50); do
    sleep 0.1
    now=$(rss_kib)
    ((now == AFTER)) && break
    AFTER=$now
  done
}

python_peak_per_mib() {
  python3 - "$1" <<'EOF'
import json, resource, sys
text = open(sys.argv[1], "rb").read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
json.loads(text)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print("%.1f" % ((after - before) / 1024.0 / (len(text) / 1048576.0)))
EOF
}

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
printf '%-32s %10s %7s %12s %14s %12s %14s\n' post MiB status peak_MiB peak_per_MiB kept_MiB python_per_MiB
for count in "${COUNTS[@]}"; do
  make_model "$count"
  start_standin_host --model "$WORK/model.json"
  curl -s --max-time 600 -o "$WORK/walls.json" -H "$TOKEN_HEADER" \
    "http://127.0.0.1:$PORT/element/wall?attributes=1&placement=1&quantities=1&array=1"
  python3 -c 'import json, sys; w = json.load(open(sys.argv[1]))["elements"]; json.dump({"elements": w}, open(sys.argv[2], "w"), separators=(",", ":"))' \
    "$WORK/walls.json" "$WORK/post.json"
  size=$(stat -c %s "$WORK/post.json")
  python3 -c 'import sys; n = int(sys.argv[1]) // 2; sys.stdout.write("[" + "1," * (n - 1) + "1]")' "$size" >"$WORK/tiny.json"
  python3 -c 'import sys; n, i, out = int(sys.argv[1]), 0, ["{"]
while n > 0:
    member = "\"a%d\":1," % i
    out.append(member); n -= len(member); i += 1
sys.stdout.write("".join(out)[:-1] + "}")' "$size" >"$WORK/members.json"
  for kind in post tiny members:attribute/pen tiny:attribute/pen; do
    file="${kind%%:*}"
    route="element/wall"
    [[ "$kind" == *:* ]] && route="${kind#*:}"
    measure_post "$WORK/$file.json" "$route"
    label="$count walls"
    [[ "$file" == tiny ]] && label="tiny values, as large"
    [[ "$file" == members ]] && label="tiny members, as large"
    [[ "$route" != element/wall ]] && label="${route%%/*} $label"
    awk -v l="$label" -v s="$size" -v st="$STATUS" -v b="$BEFORE" -v p="$PEAK" -v a="$AFTER" -v r="$(python_peak_per_mib "$WORK/$file.json")" \
      'BEGIN { m = s / 1048576; printf "%-32s %10.1f %7s %12.1f %14.1f %12.1f %14s\n", l, m, st, (p - b) / 1024, (p - b) / 1024 / m, (a - b) / 1024, r }'
  done
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
done
