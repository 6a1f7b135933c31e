#!/bin/sh
# The metadata extraction on the real sample tiled to many slabs (10,000 by default), each
# slab with a property set and an element quantity, into an XML document listing every
# slab. Prints the time of each step and the peak memory (from /usr/bin/time -v); xmllint
# then counts the links in the document, as a check that every slab got both.
#   bench/ifc_metadata/run_ifc_metadata_bench.sh [--build FOLDER] [slabs] [source.ifc]
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program ifc_metadata_bench)
SLABS=${1:-10000}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=${2:-$HERE/../../korvex_common/tests/data/real/ifc/slab-standard-case.ifc}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 "$HERE/../step/make_ifc.py" "$SOURCE" "$WORK/model.ifc" 0 "$SLABS" >/dev/null
printf 'input: %d bytes (%s tiles of %s)\n' "$(stat -c %s "$WORK/model.ifc")" "$SLABS" "$(basename "$SOURCE")"

/usr/bin/time -v "$BENCH" "$WORK/model.ifc" "$WORK/metadata.xml" >"$WORK/out.txt" \
    2>"$WORK/time.txt" || { cat "$WORK/time.txt" >&2; exit 1; }
set -- $(cat "$WORK/out.txt")
RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
printf 'slabs %s: read %ss, sets %ss, extraction %ss, again %ss, peak %d kB, XML %d bytes\n' \
    "$1" "$2" "$3" "$4" "$5" "$RSS" "$(stat -c %s "$WORK/metadata.xml")"
printf 'xmllint: %s slabs with a property-set link, %s with a quantity link\n' \
    "$(xmllint --xpath 'count(//IfcSlabStandardCase[IfcPropertySet])' "$WORK/metadata.xml")" \
    "$(xmllint --xpath 'count(//IfcSlabStandardCase[IfcElementQuantity])' "$WORK/metadata.xml")"
