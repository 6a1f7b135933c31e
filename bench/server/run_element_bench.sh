#!/usr/bin/env bash
# The element routes of the local server (the stand-in host with a model of 10,000 walls,
# every request run on its main thread as a host's add-on runs them) against nginx
# serving the same JSON answers as static files (one worker process), both on 127.0.0.1,
# measured with wrk over 8 keep-alive connections: the list of all walls (one answer of
# 10,000 headers) and the 10,000 walls fetched one by one in turn.
#   bench/server/run_element_bench.sh [--build FOLDER] [--walls COUNT] [seconds per run]
# Also measured: the bare hand-off to the main thread and back ("ping/main", whose
# main-thread step does nothing, against "ping" answered on the worker, and "selection",
# a cached value), and "selection" read on one connection while 8 others list the walls
# in a loop (the main thread must stay free).
# The host's queue measures the hand-off itself (from a worker queuing a request to the
# worker running again with its result), how long records and requests' steps wait before
# the main thread takes them and how long it runs them; the stand-in host answers those
# figures on "ping/main/timing". The host prints how long its main thread held each
# request (the longest hold is a list) and its peak resident memory is read before it stops.
# Prints requests/s and p50/p99 latency of each and our ratios against nginx.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
WALLS=10000
if [[ ${1:-} == --walls ]]; then WALLS=$2; shift 2; fi
SECONDS_PER_RUN=${1:-5}

for program in wrk nginx taskset curl python3; do
  command -v "$program" >/dev/null || PATH="$PATH:/usr/sbin" command -v "$program" >/dev/null ||
    { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done
NGINX=$(PATH="$PATH:/usr/sbin" command -v nginx)

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

# The sample model with its walls replaced by a grid of 10,000.
python3 - "$WALLS" hosts/standin/sample_model.json "$WORK/model.json" <<'EOF'
import json, sys
count, source, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
model = json.load(open(source))
walls = [{"type": "wall", "id": f"W{i + 1}", "story": i % 3, "pen": 1 + i % 3,
          "start": [float(i % 100), float(i // 100)], "end": [float(i % 100) + 1.0, float(i // 100)],
          "height": 3.0, "thickness": 0.3} for i in range(count)]
model["elements"] = walls + [e for e in model["elements"] if e["type"] != "wall"]
json.dump(model, open(target, "w"))
EOF

mkdir -p "$WORK/root"
taskset -c "$SERVER_CPUS" "$HOST" --server http://127.0.0.1:9/ --port 0 --range 0 --root "$WORK/root" --user-data "$WORK/user" --model "$WORK/model.json" \
  >"$WORK/korvex.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 400); do grep -q "^Access token: " "$WORK/korvex.log" && break; sleep 0.05; done
KORVEX_PORT=$(grep -oE '://[^/ ]+:[0-9]+' "$WORK/korvex.log" | grep -oE '[0-9]+$' | head -1)
TOKEN_HEADER="X-Korvex-Access-Token: $(sed -n 's/^Access token: //p' "$WORK/korvex.log")"
[[ -n "$KORVEX_PORT" ]] || { echo "the host did not start: $(cat "$WORK/korvex.log")" >&2; exit 1; }

# nginx's files: the host's own answers, fetched over one keep-alive connection.
mkdir -p "$WORK/www/element/wall"
python3 - "$KORVEX_PORT" "$TOKEN_HEADER" "$WALLS" "$WORK/www/element" <<'EOF'
import http.client, sys
port, header, count, folder = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
name, value = header.split(": ", 1)
connection = http.client.HTTPConnection("127.0.0.1", port)
def fetch(path):
    connection.request("GET", path, headers={name: value})
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200:
        sys.exit(f"{path}: {answer.status}")
    return body
open(f"{folder}/wall.json", "wb").write(fetch("/element/wall"))
fetch("/selection")
for i in range(1, count + 1):
    open(f"{folder}/wall/W{i}", "wb").write(fetch(f"/element/wall/W{i}"))
EOF
chmod -R a+rX "$WORK"

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  tcp_nodelay on;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /element/wall { try_files /element/wall.json =404; }
  }
}
EOF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/element/wall" -o /dev/null && break; sleep 0.05; done
for path in /element/wall /element/wall/W1 /element/wall/W$WALLS; do
  cmp -s <(curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT$path") \
    <(curl -s "http://127.0.0.1:$NGINX_PORT$path") || { echo "nginx does not answer the host's bytes for $path" >&2; exit 1; }
done

# The answers the host gave before they were written on its workers, where the test data
# has them.
GOLDEN=korvex_common/tests/data/standin/element_answers_${WALLS}_walls.txt
if [[ -f $GOLDEN ]]; then
  while read -r route length digest; do
    got=$(curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT/$route" | sha256sum | cut -d' ' -f1)
    [[ $got == "$digest" ]] || { echo "the host's answer to $route changed" >&2; exit 1; }
  done <"$GOLDEN"
  echo "answers as before: $(wc -l <"$GOLDEN") routes of $GOLDEN"
fi

# wrk walks the walls in turn, each connection from its own start.
cat >"$WORK/walls.lua" <<EOF
local count = $WALLS
local next = 0
init = function(args) next = math.random(count) - 1 end
request = function()
  next = next % count + 1
  return wrk.format("GET", "/element/wall/W" .. next)
end
EOF

# The queue's figures since the last reading: "NAME.p50 NAME.p99 NAME.count" for each name.
queue_figures() {
  curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT/ping/main/timing" | python3 -c '
import json, sys
figures = json.load(sys.stdin)
print(" ".join("%.1f %.1f %d" % (figures[n]["p50"], figures[n]["p99"], figures[n]["count"]) for n in sys.argv[1:]))' "$@"
}

# The main thread's time on requests since the last reading: "REQUESTS BUSY_US".
queue_busy() {
  curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT/ping/main/timing" | python3 -c '
import json, sys
figures = json.load(sys.stdin)
print(figures["requests"], figures["busyMicroseconds"])'
}

declare -A RPS P50 P99 BUSY
# How long the main thread holds one list (the sum of its steps), one list at a time.
queue_busy >/dev/null
taskset -c "$CLIENT_CPUS" wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT/element/wall" >/dev/null
BUSY[list,1]=$(queue_busy)
for name in korvex nginx; do
  port_var="${name^^}_PORT"
  for what in list fetch; do
    script=()
    [[ $what == fetch ]] && script=(-s "$WORK/walls.lua")
    url="http://127.0.0.1:${!port_var}/element/wall"
    taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d1s -H "$TOKEN_HEADER" "${script[@]}" "$url" >/dev/null # warm-up
    [[ $name == korvex ]] && queue_busy >/dev/null
    out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c8 -d"${SECONDS_PER_RUN}s" --latency -H "$TOKEN_HEADER" "${script[@]}" "$url")
    [[ $name == korvex ]] && BUSY[$what,8]=$(queue_busy)
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "$name $what: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
    RPS[$name,$what]=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    P50[$name,$what]=$(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us)
    P99[$name,$what]=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)
  done
done

# The hand-off alone: "ping" answered on the worker, "ping/main" the same answer through
# the main thread (whose step does nothing), and "selection" (a cached value), at 1 and 8
# connections. Then the main thread's availability while pages list the walls.
declare -A HANDOFF INPROCESS
for route in ping ping/main selection; do
  for connections in 1 8; do
    threads=$((connections > 1 ? 2 : 1))
    queue_figures roundTrip >/dev/null
    out=$(taskset -c "$CLIENT_CPUS" wrk -t$threads -c$connections -d"${SECONDS_PER_RUN}s" --latency -H "$TOKEN_HEADER" \
      "http://127.0.0.1:$KORVEX_PORT/$route")
    INPROCESS[$route,$connections]=$(queue_figures roundTrip recordWait)
    HANDOFF[$route,$connections]="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out") \
$(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us) $(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)"
  done
done
taskset -c "$CLIENT_CPUS" wrk -t1 -c8 -d"$((SECONDS_PER_RUN + 2))s" -H "$TOKEN_HEADER" \
  "http://127.0.0.1:$KORVEX_PORT/element/wall" >"$WORK/list-load.txt" &
LOAD=$!
sleep 1
queue_figures recordWait >/dev/null
out=$(taskset -c "$CLIENT_CPUS" wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" --latency -H "$TOKEN_HEADER" \
  "http://127.0.0.1:$KORVEX_PORT/selection")
LOADED_QUEUE=$(queue_figures roundTrip recordWait stepWait recordHold stepHold)
wait "$LOAD"
LOADED_P50=$(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us)
LOADED_P99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)
LOADED_LISTS=$(awk '/^Requests\/sec:/ { print $2 }' "$WORK/list-load.txt")
RSS_KB=$(awk '/^VmHWM:/ { print $2 }' "/proc/${PIDS[0]}/status")

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
echo "Element routes: $WALLS walls, list answer $(wc -c <"$WORK/www/element/wall.json") bytes, one wall about $(wc -c <"$WORK/www/element/wall/W1") bytes"
echo "8 keep-alive connections, ${SECONDS_PER_RUN} s per run; servers on CPUs $SERVER_CPUS, wrk on CPUs $CLIENT_CPUS"
printf '%-8s %-6s %14s %12s %12s\n' server route requests/s p50_us p99_us
for what in list fetch; do
  for name in korvex nginx; do
    printf '%-8s %-6s %14.1f %12.1f %12.1f\n' "$name" "$what" "${RPS[$name,$what]}" "${P50[$name,$what]}" "${P99[$name,$what]}"
  done
done
for what in list fetch; do
  awk -v w="$what" -v c="$WALLS" -v k="${RPS[korvex,$what]}" -v n="${RPS[nginx,$what]}" \
    'BEGIN { if (w == "list") printf "list: requests/s korvex/nginx %.3f (one list: %.1f ms korvex, %.2f ms nginx)\n",
        k / n, 1000 / k, 1000 / n
      else printf "fetch: requests/s korvex/nginx %.3f (the %d walls one by one: %.2f s korvex, %.2f s nginx)\n",
        k / n, c, c / k, c / n }'
done

for connections in 1 8; do
  read -r lists busy <<<"${BUSY[list,$connections]}"
  awk -v c="$connections" -v n="$lists" -v b="$busy" \
    'BEGIN { if (n > 0) printf "main thread per list at %d connection(s): %.2f ms (the sum of its steps, %d lists)\n", c, b / n / 1000, n }'
done
echo "wrk's latency, and the queue's own: the hand-off round trip and the wait before the main thread takes a record"
printf '%-10s %11s %14s %12s %12s %16s %16s %14s %14s\n' route connections requests/s p50_us p99_us \
  handoff_p50_us handoff_p99_us wait_p50_us wait_p99_us
for route in ping ping/main selection; do
  for connections in 1 8; do
    read -r rps p50 p99 <<<"${HANDOFF[$route,$connections]}"
    read -r rt50 rt99 rtn w50 w99 wn <<<"${INPROCESS[$route,$connections]}"
    if ((rtn == 0)); then rt50=-; rt99=-; w50=-; w99=-; fi
    printf '%-10s %11d %14.0f %12.1f %12.1f %16s %16s %14s %14s\n' "$route" "$connections" "$rps" "$p50" "$p99" \
      "$rt50" "$rt99" "$w50" "$w99"
  done
done
read -r rt50 rt99 rtn w50 w99 wn s50 s99 sn rh50 rh99 rhn sh50 sh99 shn <<<"$LOADED_QUEUE"
printf 'selection while 8 connections list the walls (%.1f lists/s): p50 %.1f us, p99 %.1f us\n' \
  "$LOADED_LISTS" "$LOADED_P50" "$LOADED_P99"
# A list's first step waits with the later steps once a list has left steps: the records
# are then the selections.
printf '  queue meanwhile: records (%d) waited p50 %s us, p99 %s us; the lists'"'"' steps (%d) waited p50 %s us, p99 %s us\n' \
  "$wn" "$w50" "$w99" "$sn" "$s50" "$s99"
printf '  hand-off round trip (selections and the lists'"'"' first steps, %d) p50 %s us, p99 %s us\n' "$rtn" "$rt50" "$rt99"
printf '  the main thread ran a record p50 %s us, p99 %s us, a list'"'"'s step p50 %s us, p99 %s us\n' \
  "$rh50" "$rh99" "$sh50" "$sh99"
echo "host peak resident memory: $((RSS_KB / 1024)) MiB"

# The host's own timing of its main thread, printed when it stops: the longest hold is a list.
kill -TERM "${PIDS[0]}"
wait "${PIDS[0]}" 2>/dev/null || true
grep "^Main thread: " "$WORK/korvex.log" || echo "the host printed no main-thread timing" >&2
