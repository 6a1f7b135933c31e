#!/usr/bin/env bash
# The local HTTP server (the stand-in host's "ping" route) against nginx serving the same
# bytes as a static file (with one worker process, and with two) and a cpp-httplib server
# (TCP_NODELAY on), all on 127.0.0.1, measured with wrk over 8, 64 and 256 keep-alive
# connections (256 is more than the server's 64 workers: between requests a connection
# holds none).
#   bench/server/run_server_bench.sh [--build FOLDER] [seconds per run]
# The servers run on two CPUs,
# wrk on two others (fewer CPUs: all share them). Prints requests/s, p50 and p99 latency
# of each, how many of as many clients opened at once got no answer within 5 s (must be 0;
# bench/server/unanswered.py), and our ratios against the peers.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
SECONDS_PER_RUN=${1:-5}

for program in wrk nginx taskset curl; do
  command -v "$program" >/dev/null || PATH="$PATH:/usr/sbin" command -v "$program" >/dev/null ||
    { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done
NGINX=$(PATH="$PATH:/usr/sbin" command -v nginx)

HOST=$(bench_program korvex_standin_host)
PEER=$(bench_program korvex_bench_httplib_peer)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

# One wrk thread a client CPU.
if ((CPUS >= 4)); then WRK_THREADS=2; else WRK_THREADS=1; fi

# Waits until the program's output holds "$2 PORT" (or a URL with the port) and prints the port.
wait_port() {
  local log=$1 pattern=$2
  for _ in $(seq 200); do
    local port
    port=$(grep -oE "$pattern[0-9]+" "$log" 2>/dev/null | grep -oE '[0-9]+$' | head -1 || true)
    [[ -n "$port" ]] && { echo "$port"; return 0; }
    sleep 0.05
  done
  echo "server did not start: $(cat "$log")" >&2
  return 1
}

# The stand-in host on a port the system chooses; its routes need the token it prints.
mkdir -p "$WORK/root"
taskset -c "$SERVER_CPUS" "$HOST" --server http://127.0.0.1:9/ --port 0 --range 0 --root "$WORK/root" --user-data "$WORK/user" >"$WORK/korvex.log" 2>&1 &
PIDS+=($!)
KORVEX_PORT=$(wait_port "$WORK/korvex.log" "://[^/ ]+:")
for _ in $(seq 200); do grep -q "^Access token: " "$WORK/korvex.log" && break; sleep 0.05; done
TOKEN_HEADER="X-Korvex-Access-Token: $(sed -n 's/^Access token: //p' "$WORK/korvex.log")"
curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:$KORVEX_PORT/ping" -o "$WORK/ping"
CONTENT_TYPE=application/json

# cpp-httplib with the same bytes.
taskset -c "$SERVER_CPUS" "$PEER" "$WORK/ping" "$CONTENT_TYPE" >"$WORK/httplib.log" 2>&1 &
PIDS+=($!)
HTTPLIB_PORT=$(wait_port "$WORK/httplib.log" "listening ")

# nginx with the same bytes as a static file, with one worker process and with two.
mkdir -p "$WORK/www"
cp "$WORK/ping" "$WORK/www/ping"
chmod -R a+rX "$WORK"
start_nginx() {
  local workers=$1 dir="$WORK/nginx$1" port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
    location = /ping { default_type $CONTENT_TYPE; }
  }
}
EOF
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$dir" -c "$dir/nginx.conf" >"$dir.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/ping" -o /dev/null && break; sleep 0.05; done
  echo "$port" >"$WORK/nginx$workers.port"
}
start_nginx 1
start_nginx 2
NGINX1_PORT=$(cat "$WORK/nginx1.port")
NGINX2_PORT=$(cat "$WORK/nginx2.port")
SERVERS=(korvex httplib nginx1 nginx2)
CONNECTIONS=(8 64 256)

for name in "${SERVERS[@]}"; do
  port_var="${name^^}_PORT"
  cmp -s "$WORK/ping" <(curl -s -H "$TOKEN_HEADER" "http://127.0.0.1:${!port_var}/ping") ||
    { echo "$name does not answer the same bytes" >&2; exit 1; }
done

declare -A RPS P50 P99 LOST
for connections in "${CONNECTIONS[@]}"; do
  threads=$((WRK_THREADS < connections ? WRK_THREADS : connections))
  for name in "${SERVERS[@]}"; do
    port_var="${name^^}_PORT"
    url="http://127.0.0.1:${!port_var}/ping"
    # Every server gets the token header, so each request carries the same bytes.
    taskset -c "$CLIENT_CPUS" wrk -t1 -c"$connections" -d1s -H "$TOKEN_HEADER" "$url" >/dev/null # warm-up
    out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$connections" -d"${SECONDS_PER_RUN}s" --latency \
      -H "$TOKEN_HEADER" "$url")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "$name: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
    RPS[$name,$connections]=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    P50[$name,$connections]=$(awk '$1 == "50%" { print $2 }' <<<"$out" | to_us)
    P99[$name,$connections]=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_us)
    # As many clients at once, each answered and then idle: how many get no answer.
    LOST[$name,$connections]=$(python3 bench/server/unanswered.py "${!port_var}" "$connections" 5 "$TOKEN_HEADER")
  done
done

echo "Local server benchmark: GET /ping ($(wc -c <"$WORK/ping") bytes of JSON), keep-alive, ${SECONDS_PER_RUN} s per run"
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $CLIENT_CPUS ($WRK_THREADS threads at most)"
printf '%-12s %6s %14s %10s %10s %11s\n' server conns requests/s p50_us p99_us unanswered
for connections in "${CONNECTIONS[@]}"; do
  for name in "${SERVERS[@]}"; do
    printf '%-12s %6d %14.0f %10.1f %10.1f %11d\n' "$name" "$connections" "${RPS[$name,$connections]}" \
      "${P50[$name,$connections]}" "${P99[$name,$connections]}" "${LOST[$name,$connections]}"
  done
done
for connections in "${CONNECTIONS[@]}"; do
  awk -v c="$connections" -v k="${RPS[korvex,$connections]}" -v h="${RPS[httplib,$connections]}" \
    -v n1="${RPS[nginx1,$connections]}" -v n2="${RPS[nginx2,$connections]}" 'BEGIN {
      printf "%d connections: requests/s korvex/httplib %.2f, korvex/nginx(1 worker) %.2f, korvex/nginx(2 workers) %.2f\n",
        c, k / h, k / n1, k / n2 }'
done
