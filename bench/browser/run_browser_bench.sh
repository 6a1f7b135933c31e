#!/usr/bin/env bash
# Start time and memory of the add-on's browser (the stand-in host's --open-tool) against
# WebKit's own MiniBrowser (Debian's libwebkitgtk-6.0-4 ships it) and headless Chromium
# (Debian's chromium), on the same page, in one run on a display server of its own:
# start to the page's load event, to its first paint, and the PSS of the browser's
# processes, with our ratios (browser_bench.py tells how each is taken).
#   bench/browser/run_browser_bench.sh [--build FOLDER] [runs of each (5)]
set -euo pipefail
. "$(dirname "$0")/../support/bench_build.sh"
cd "$KORVEX_ROOT"
RUNS=${1:-5}

command -v xvfb-run >/dev/null || { echo "missing xvfb-run: run ./scripts/setup" >&2; exit 1; }
command -v chromium >/dev/null || echo "chromium is missing (./scripts/setup --tools installs it): compared with MiniBrowser only" >&2

HOST=$(bench_program korvex_standin_host)
# No accessibility bus and no session bus here: the toolkit would wait for them. The
# display server keeps running between the starts (-noreset), as a desktop's does.
export GTK_A11Y=none NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" python3 "$KORVEX_ROOT/bench/browser/browser_bench.py" \
  --host "$HOST" --runs "$RUNS"
