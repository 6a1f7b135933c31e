#!/usr/bin/env bash
# Runs a browser test program: listing its tests directly, each test on a display server of
# its own (xvfb-run picks a free display number) with a time limit.
set -euo pipefail
for argument in "$@"; do
  if [[ "$argument" == --gtest_list_tests ]]; then
    exec "$@"
  fi
done
# No accessibility bus and no session bus here: the toolkit would wait for them.
export GTK_A11Y=none NO_AT_BRIDGE=1
exec timeout --kill-after=10 110 xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
