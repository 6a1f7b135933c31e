# What the server benchmarks share, sourced after bench_build.sh: a scratch folder WORK
# and the processes started into PIDS, both gone when the script ends however it ends;
# SERVER_CPUS and CLIENT_CPUS, two CPUs for the servers and two others for the load
# (fewer than four CPUs: all share them); to_us for wrk's latency values.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

CPUS=$(nproc)
if ((CPUS >= 4)); then SERVER_CPUS="0-1"; CLIENT_CPUS="2-3"; else SERVER_CPUS="0-$((CPUS - 1))"; CLIENT_CPUS="$SERVER_CPUS"; fi

# One request by curl on the client CPUs ($TOKEN_HEADER sent): its total time in microseconds,
# its body to $WORK/answer; fails, printing the status, unless it is answered 2xx.
timed_request() {
  taskset -c "$CLIENT_CPUS" curl -s --max-time 3600 -o "$WORK/answer" -w '%{http_code} %{time_total}\n' \
    -H "$TOKEN_HEADER" "$@" | awk '{ if ($1 < 200 || $1 > 299) { print "status " $1; exit 1 } printf "%.0f\n", $2 * 1000000 }'
}

# wrk latency values ("85.00us", "1.20ms", "1.00s") in microseconds.
to_us() { awk '{ v=$1; if (v ~ /us$/) { sub(/us$/,"",v); print v } else if (v ~ /ms$/) { sub(/ms$/,"",v); print v*1000 }
  else if (v ~ /s$/) { sub(/s$/,"",v); print v*1000000 } else print v }'; }

# Starts the stand-in host ($HOST) on the server CPUs on a port the system chooses, with
# its log in $WORK/host.log and any further options given; sets HOST_PID, PORT and
# TOKEN_HEADER (its routes need the token it prints) once it serves. Its descriptors: one
# a parked poll.
start_standin_host() {
  ulimit -n "$(ulimit -Hn)"
  mkdir -p "$WORK/root"
  taskset -c "$SERVER_CPUS" "$HOST" --server http://127.0.0.1:9/ --port 0 --range 0 --root "$WORK/root" --user-data "$WORK/user" "$@" \
    >"$WORK/host.log" 2>&1 &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  PORT=""
  for _ in $(seq 200); do
    PORT=$(grep -oE "://[^/ ]+:[0-9]+" "$WORK/host.log" 2>/dev/null | grep -oE '[0-9]+$' | head -1 || true)
    [[ -n "$PORT" ]] && grep -q "^Access token: " "$WORK/host.log" && break
    sleep 0.05
  done
  [[ -n "$PORT" ]] || { echo "host did not start: $(cat "$WORK/host.log")" >&2; exit 1; }
  TOKEN_HEADER="X-Korvex-Access-Token: $(sed -n 's/^Access token: //p' "$WORK/host.log")"
}
