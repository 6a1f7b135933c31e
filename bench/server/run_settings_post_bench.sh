#!/usr/bin/env bash
# Posts of many settings at once: the stand-in host given 1,000 to 40,000 members in one
# POST to "properties" (the project's properties) or "config" (the user's settings), a
# fresh host for each count. The members are set by name and stored once, so the time per
# member stays the same from the smallest post to the largest (members found by scanning
# grew with the square of the count: 40,000 properties took ten seconds and a million
# hours, while the host's main thread waited). Reference: python3 reading the same JSON
# and writing what the route keeps, once (an XML document of the properties with
# ElementTree; an INI file of the settings with configparser, synced).
#   bench/server/run_settings_post_bench.sh [--build FOLDER] [--route properties|config] [counts...]
# Prints per count the post's size and time, the time per member, the time per member
# against the smallest count's (1.0 = linear), and python's time per member.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
ROUTE=properties
if [[ "${1:-}" == --route ]]; then
  ROUTE="${2:?--route needs properties or config}"
  shift 2
fi
[[ "$ROUTE" == properties || "$ROUTE" == config ]] || { echo "unknown route $ROUTE" >&2; exit 2; }
COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(1000 2000 5000 10000 20000 40000)

for program in taskset curl python3; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

# The post: COUNT members "bmN" with short texts "vN" (40,000 of them stay within the
# settings file's bound of 1 MiB).
make_post() {
  python3 -c 'import json, sys; n = int(sys.argv[1]); json.dump({"bm%d" % i: "v%d" % i for i in range(n)}, sys.stdout, separators=(",", ":"))' \
    "$1" >"$WORK/post.json"
}

# python3's time per member (us) for the same text: parsed, then what the route keeps
# written once.
python_us_per_member() {
  python3 - "$ROUTE" "$WORK/post.json" "$WORK/reference" <<'EOF'
import configparser, json, os, sys, time
import xml.etree.ElementTree as ElementTree
route, post, target = sys.argv[1:4]
text = open(post, "rb").read()
start = time.perf_counter()
members = json.loads(text)
if route == "properties":
    unique = ElementTree.Element("Unique")
    for name, value in members.items():
        ElementTree.SubElement(unique, name).text = str(value)
    with open(target, "wb") as out:
        out.write(ElementTree.tostring(unique))
else:
    settings = configparser.ConfigParser(interpolation=None)
    settings["Korvex"] = {name: str(value) for name, value in members.items()}
    with open(target, "w") as out:
        settings.write(out)
        out.flush()
        os.fsync(out.fileno())
print("%.2f" % ((time.perf_counter() - start) * 1e6 / len(members)))
EOF
}

declare -A POST SIZE REFERENCE
for count in "${COUNTS[@]}"; do
  make_post "$count"
  SIZE[$count]=$(stat -c %s "$WORK/post.json")
  start_standin_host
  POST[$count]=$(timed_request -H "Expect:" --data-binary "@$WORK/post.json" "http://127.0.0.1:$PORT/$ROUTE") ||
    { echo "$count members: the post failed (${POST[$count]:-}): $(head -c 300 "$WORK/answer")" >&2; exit 1; }
  # Every member stored: the route reads them back.
  timed_request "http://127.0.0.1:$PORT/$ROUTE" >/dev/null
  stored=$(python3 -c 'import json, sys; print(sum(1 for k in json.load(open(sys.argv[1])) if k.lower().startswith("bm")))' \
    "$WORK/answer")
  ((stored == count)) || { echo "$count members: the host stored $stored" >&2; exit 1; }
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  REFERENCE[$count]=$(python_us_per_member)
done

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
echo "Members posted to /$ROUTE in one request, the host on CPUs $SERVER_CPUS, curl on CPUs $CLIENT_CPUS"
printf '%8s %10s %12s %14s %16s %18s\n' members KiB post_ms us/member per-member_vs_${COUNTS[0]} python_us/member
first="${POST[${COUNTS[0]}]}"
for count in "${COUNTS[@]}"; do
  awk -v n="$count" -v s="${SIZE[$count]}" -v t="${POST[$count]}" -v n0="${COUNTS[0]}" -v t0="$first" -v r="${REFERENCE[$count]}" \
    'BEGIN { printf "%8d %10.1f %12.1f %14.2f %16.2f %18s\n", n, s / 1024, t / 1000, t / n, (t / n) / (t0 / n0), r }'
done
