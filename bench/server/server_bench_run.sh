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

# wrk latency values ("85.00us", "1.20ms", "1.00s") in microseconds.
to_us() { awk '{ v=$1; if (v ~ /us$/) { sub(/us$/,"",v); print v } else if (v ~ /ms$/) { sub(/ms$/,"",v); print v*1000 }
  else if (v ~ /s$/) { sub(/s$/,"",v); print v*1000000 } else print v }'; }
