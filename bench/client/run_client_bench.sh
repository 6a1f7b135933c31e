#!/bin/sh
# The HTTP client against curl, both fetching from one nginx on 127.0.0.1 in one run:
# 1000 sequential GETs of a 100-byte file over keep-alive, then a download of a 1 GB file.
#   bench/client/run_client_bench.sh [--build FOLDER] [requests] [megabytes]
# Prints the times and the ours/curl ratios (below 1: faster than curl).
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program client_bench)
COUNT=${1:-1000}
MB=${2:-1024}
WORK=$(mktemp -d)
NGINX_PID=
cleanup() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/logs" "$WORK/ours" "$WORK/curl"
# nginx workers may run as another user: let them read the files.
chmod 755 "$WORK" "$WORK/www"
python3 -c 'import sys; sys.stdout.write("k" * 100)' > "$WORK/www/small.txt"
truncate -s "${MB}M" "$WORK/www/big.bin"
chmod 644 "$WORK/www/small.txt" "$WORK/www/big.bin"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    # The second value makes nginx send "Keep-Alive: timeout=60", which the client needs to keep a connection.
    keepalive_timeout 60 60;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$PORT;
        root $WORK/www;
    }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/small.txt" && break
    sleep 0.05
done

URL="http://127.0.0.1:$PORT/small.txt"
: > "$WORK/urls.cfg"
i=0
while [ $i -lt "$COUNT" ]; do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$URL" >> "$WORK/urls.cfg"
    i=$((i + 1))
done

now() { date +%s.%N; }
run() { start=$(now); "$@" >/dev/null; end=$(now); awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }

T_CURL_G=$(run curl -s -K "$WORK/urls.cfg")
T_OURS_G=$(run "$BENCH" "$WORK" gets "$COUNT" "$URL")
T_CURL_D=$(run curl -s -o "$WORK/curl/big.bin" "http://127.0.0.1:$PORT/big.bin")
T_OURS_D=$(run "$BENCH" "$WORK" download "http://127.0.0.1:$PORT/big.bin" "$WORK/ours")
# The saved name follows nginx's content type; there is one file either way.
[ "$(cat "$WORK"/ours/* | wc -c)" = "$(stat -c %s "$WORK/curl/big.bin")" ]

printf '%s GETs over keep-alive: curl %.3f s, ours %.3f s, ratio %.2f\n' "$COUNT" "$T_CURL_G" "$T_OURS_G" \
    "$(ratio "$T_OURS_G" "$T_CURL_G")"
printf 'download of %s MB: curl %.3f s, ours %.3f s, ratio %.2f\n' "$MB" "$T_CURL_D" "$T_OURS_D" \
    "$(ratio "$T_OURS_D" "$T_CURL_D")"
