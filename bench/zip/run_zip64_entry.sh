#!/bin/sh
# One entry past 4 GiB written through the input form of the ZIP writer (held compressed in
# memory, then committed), read back by 7z, Info-ZIP's unzip, python's zipfile and the
# library; then once more after a small entry was added (a rewrite copies the big one).
# Prints each reader's verdict and time, and the big entry's local header fields.
#   bench/zip/run_zip64_entry.sh [--build FOLDER] [bytes]
# The default size is 4 GiB + 1 byte (zeros), the smallest that needs the ZIP64 sizes.
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program zip_bench)
BYTES=${1:-4294967297}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
check() {
    name=$1
    shift
    start=$(now)
    if "$@" >"$WORK/out.txt" 2>&1; then verdict=ok; else verdict="FAILED: $(tail -n 3 "$WORK/out.txt" | tr '\n' ' ')"; fi
    end=$(now)
    printf '%-8s %s (%.1f s)\n' "$name" "$verdict" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

readers() {
    python3 - big.zip <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(30)
sig, need, flags, method, _, _, crc, csize, usize, nlen, elen = struct.unpack("<IHHHHHIIIHH", data)
print("local header: version %d, flags %#x, crc %#x, sizes %d/%d, extra %d bytes" % (need, flags, crc, csize, usize, elen))
PY
    check 7z 7z t big.zip
    check unzip unzip -tq big.zip
    check zipfile python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; assert z.getinfo("zeros.bin").file_size == int(sys.argv[2])' big.zip "$BYTES"
    check ours "$BENCH" test big.zip
}

cd "$WORK"
check write "$BENCH" big big.zip "$BYTES"
readers
check rewrite "$BENCH" many big.zip 1
readers
