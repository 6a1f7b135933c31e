#!/usr/bin/env bash
# Starts the stand-in host with --open-tool client://ui/index.html many times in a row on
# one display server that resets whenever its last client leaves (as xvfb-run starts
# Xvfb), while busy processes load the CPUs and the window is looked for meanwhile (each
# look a display client that comes and goes, as a user's tools are), and counts the starts
# whose browser window opened. Not a test: a check to run by hand after changes to the
# browser's start.
#   bench/browser/run_start_loop.sh [--build FOLDER] [starts (100)] [busy processes (CPUs / 2)]
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
STARTS=${1:-100}
BUSY=${2:-$(( $(nproc) / 2 ))}
HOST=$(bench_program korvex_standin_host)

if [ -z "${KORVEX_START_LOOP_ON_DISPLAY:-}" ]; then
  export KORVEX_START_LOOP_ON_DISPLAY=1 GTK_A11Y=none NO_AT_BRIDGE=1
  exec xvfb-run -a "$0" --build "$KORVEX_BENCH_BUILD" "$STARTS" "$BUSY"
fi

WORK=$(mktemp -d)
LOAD=()
cleanup() {
  for pid in "${LOAD[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 1 "$BUSY"); do
  (while :; do :; done) &
  LOAD+=($!)
done

opened=0
failed=0
for i in $(seq 1 "$STARTS"); do
  mkdir -p "$WORK/root$i"
  : > "$WORK/host$i.log"
  "$HOST" --root "$WORK/root$i" --user-data "$WORK/user$i" --port 0 --open-tool client://ui/index.html > "$WORK/host$i.log" 2>&1 &
  host=$!
  for _ in $(seq 1 1200); do
    grep -q "^Browser " "$WORK/host$i.log" && break
    xwininfo -root -tree > /dev/null 2>&1 || true
    kill -0 "$host" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "^Browser opened" "$WORK/host$i.log"; then
    opened=$((opened + 1))
  else
    failed=$((failed + 1))
    echo "start $i did not open the window:" >&2
    grep -v "a11y bus" "$WORK/host$i.log" | tail -n 5 >&2
  fi
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
done
echo "$opened of $STARTS starts opened the window, $failed failed ($BUSY busy processes; load average $(cut -d' ' -f1-3 /proc/loadavg))"
[ "$failed" -eq 0 ]
