#!/bin/sh
# Runs every fuzz target (or the ones named) side by side for a while.
#   fuzz/run.sh [seconds] [target...]      e.g. fuzz/run.sh 120 xml http
# Extra libFuzzer flags come from KORVEX_FUZZ_FLAGS (e.g. "-fork=1 -ignore_crashes=1" to
# go on after a finding).
# Needs the "fuzz" preset built (cmake --preset fuzz && cmake --build --preset fuzz).
# The committed seeds of fuzz/corpus/<target>/ are copied to a working corpus under
# build-fuzz/fuzz/work/<target>/, which grows over runs; findings (crash-*, leak-*,
# timeout-*, oom-*) land in build-fuzz/fuzz/artifacts/<target>/, logs beside them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build-fuzz/fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"xml reader kxcrypt config json uri http multipart zip pac vfk step drawing material signer_output file_names entry_names flat_json user_data user_data_json properties_json ifc_metadata geomesh text dhcp_answer item_versions internal_address cookies proxy_auth png page_input launcher_blocks plugin_names library_imports launch_line launcher_options host_requests browser_routing signing_headers"}

max_len() {
    case "$1" in
    kxcrypt | uri) echo 1024 ;;
    xml | http | zip | vfk | step | drawing | material | ifc_metadata | png | host_requests) echo 8192 ;;
    *) echo 4096 ;;
    esac
}

for target in $targets; do
    work="$build/work/$target"
    mkdir -p "$work/corpus" "$build/artifacts/$target"
    cp "$here/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
    "$build/fuzz_$target" "$work/corpus" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${KORVEX_FUZZ_FLAGS:-} \
        -artifact_prefix="$build/artifacts/$target/" >"$build/artifacts/$target.log" 2>&1 &
done
wait
for target in $targets; do
    printf '%-10s ' "$target"
    grep -E '^stat::number_of_executed_units|^Done' "$build/artifacts/$target.log" | tr '\n' ' '
    ls "$build/artifacts/$target" | tr '\n' ' '
    echo
done
