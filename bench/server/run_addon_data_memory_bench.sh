#!/usr/bin/env bash
# Memory that large stored files leave behind: the stand-in host is posted files of the
# given size to "addon_data" (type file), first by CLIENTS clients at once, then the same
# again, then one at a time, and each stored file is read back once. A body larger than what
# the server keeps in memory goes to its file as it arrives and is copied into its place from
# there, so the host's memory after the load should stay near what it held before.
#   bench/server/run_addon_data_memory_bench.sh [--build FOLDER] [MiB] [clients]
# Prints the host's resident memory before, its peak, and what it holds after each round
# (memory given back), in MiB. Reference: the bytes posted in the round.
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
MIB=${1:-20}
CLIENTS=${2:-6}

for program in taskset curl cmp; do
  command -v "$program" >/dev/null || { echo "missing $program: run ./scripts/setup --tools" >&2; exit 1; }
done

HOST=$(bench_program korvex_standin_host)

. "$KORVEX_ROOT/bench/server/server_bench_run.sh"

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$HOST_PID/status"; }
peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$HOST_PID/status"; }
# What the host holds once it settles after a round.
settled_mib() {
  local last now
  last=$(rss_mib)
  for _ in $(seq 50); do
    sleep 0.1
    now=$(rss_mib)
    [[ "$now" == "$last" ]] && break
    last=$now
  done
  echo "$last"
}

head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$WORK/upload.bin"
start_standin_host
URL="http://127.0.0.1:$PORT/addon_data?type=file&module="

# Posts the file as module NAME-i for i in 1..COUNT, COUNT at once; checks each stored file.
post_round() {
  local name=$1 count=$2 pids=()
  for i in $(seq "$count"); do
    taskset -c "$CLIENT_CPUS" curl -s --max-time 600 -o /dev/null -w '%{http_code}\n' -H "$TOKEN_HEADER" -H "Expect:" \
      --data-binary "@$WORK/upload.bin" "$URL$name-$i.bin" >"$WORK/status-$i" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  for i in $(seq "$count"); do
    [[ "$(cat "$WORK/status-$i")" == 200 ]] || { echo "post $name-$i: status $(cat "$WORK/status-$i")" >&2; exit 1; }
    curl -s --max-time 600 -o "$WORK/back.bin" -H "$TOKEN_HEADER" "$URL$name-$i.bin"
    cmp -s "$WORK/upload.bin" "$WORK/back.bin" || { echo "$name-$i does not read back" >&2; exit 1; }
  done
}

echo "Machine load (uptime): $(uptime | sed 's/.*load average: //')"
printf '%-28s %10s %10s %10s %10s\n' round posted_MiB before_MiB peak_MiB after_MiB
for round in "at once:$CLIENTS" "again at once:$CLIENTS" "one at a time:1"; do
  label=${round%%:*}
  count=${round#*:}
  before=$(settled_mib)
  echo 5 >"/proc/$HOST_PID/clear_refs"
  if ((count == 1)); then
    for i in $(seq "$CLIENTS"); do post_round "single$i" 1; done
    count=$CLIENTS
  else
    post_round "${label// /-}" "$count"
  fi
  peak=$(peak_mib)
  after=$(settled_mib)
  printf '%-28s %10d %10s %10s %10s\n' "$label" "$((MIB * count))" "$before" "$peak" "$after"
done
kill -TERM "$HOST_PID"
wait "$HOST_PID" 2>/dev/null || true
