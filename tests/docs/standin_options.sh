#!/usr/bin/env bash
# Every option the stand-in host's --help lists is described in the Options section of its
# page, and the page describes no option the host lacks.
#   tests/docs/standin_options.sh <host program> <docs/standin-host.md>
set -euo pipefail
host=$1
page=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
help=$("$host" --help)
listed=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
[[ -n "$listed" ]] || fail "the host's --help lists no option: $help"
section=$(sed -n '/^## Options$/,/^## /p' "$page")
[[ -n "$section" ]] || fail "$page has no Options section"
described=$(grep -oE -- '--[a-z][a-z-]*' <<<"$section" | sort -u)
missing=$(comm -23 <(echo "$listed") <(echo "$described"))
[[ -z "$missing" ]] || fail "options of --help not described in $page: ${missing//$'\n'/ }"
unknown=$(comm -13 <(echo "$listed") <(echo "$described"))
[[ -z "$unknown" ]] || fail "options described in $page that --help does not list: ${unknown//$'\n'/ }"
echo "the page describes every option of the host: ${listed//$'\n'/ }"
