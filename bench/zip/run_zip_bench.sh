#!/bin/sh
# The ZIP reader and writer of the library against Info-ZIP's zip -6 and unzip, on about
# 200 MB of generated text (four files), in a temporary folder; then archives of many small
# entries (70,000 by default): writing them against zip -q -r of the same files laid out in a
# folder (small ones, and mostly empty ones), and of the library's archive of small entries,
# opening and listing against unzip -l, reading and checking every entry against unzip -t.
#   bench/zip/run_zip_bench.sh [--build FOLDER] [megabytes] [entries]
# Prints the times, the archive sizes and our/their ratios (the best of five runs for the
# archives of many entries).
set -eu
. "$(dirname "$0")/../support/bench_build.sh"
BENCH=$(bench_program zip_bench)
MB=${1:-200}
ENTRIES=${2:-70000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" "$MB" <<'PY'
import os, random, sys
folder, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
rng = random.Random(8)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]
for part in range(4):
    with open(os.path.join(folder, "text%d.txt" % part), "w") as out:
        written = 0
        while written < total // 4:
            line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
            out.write(line)
            written += len(line)
PY

now() { date +%s.%N; }
run() { start=$(now); "$@" >/dev/null; end=$(now); awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }

cd "$WORK"
T_ZIP=$(run zip -6 -q theirs.zip text0.txt text1.txt text2.txt text3.txt)
T_OURS_W=$(run "$BENCH" write ours.zip text0.txt text1.txt text2.txt text3.txt)
S_ZIP=$(stat -c %s theirs.zip)
S_OURS=$(stat -c %s ours.zip)
unzip -tq ours.zip >/dev/null
T_UNZIP=$(run unzip -q -o theirs.zip -d out_unzip)
T_OURS_R=$(run "$BENCH" read theirs.zip out_ours)
cmp out_unzip/text3.txt out_ours/text3.txt

printf 'input: %s MB of text in 4 files\n' "$MB"
printf 'write: zip -6 %.2f s, ours %.2f s, ratio %.2f\n' "$T_ZIP" "$T_OURS_W" "$(ratio "$T_OURS_W" "$T_ZIP")"
printf 'size:  zip -6 %d bytes, ours %d bytes, ratio %.4f\n' "$S_ZIP" "$S_OURS" "$(ratio "$S_OURS" "$S_ZIP")"
printf 'read:  unzip %.2f s, ours %.2f s, ratio %.2f\n' "$T_UNZIP" "$T_OURS_R" "$(ratio "$T_OURS_R" "$T_UNZIP")"

# Many small entries: the best of five runs each, as the times are short, in wall time
# and in processor time (user and system; steadier on a busy machine).
"$BENCH" many many.zip "$ENTRIES" >/dev/null
unzip -tq many.zip >/dev/null
best() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
wall, cpu = [], []
for _ in range(5):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    wall.append(time.perf_counter() - start)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
print(min(wall), min(cpu))
PY
}
set -- $(best unzip -l many.zip) $(best "$BENCH" list many.zip) $(best unzip -tq many.zip) $(best "$BENCH" test many.zip)
printf 'entries: %s small entries (wall s / cpu s)\n' "$ENTRIES"
printf 'open+list: unzip -l %.3f / %.3f, ours %.3f / %.3f, ratio %.2f / %.2f\n' "$1" "$2" "$3" "$4" "$(ratio "$3" "$1")" "$(ratio "$4" "$2")"
printf 'read all:  unzip -t %.3f / %.3f, ours %.3f / %.3f, ratio %.2f / %.2f\n' "$5" "$6" "$7" "$8" "$(ratio "$7" "$5")" "$(ratio "$8" "$6")"

# Writing them: the same entries as files in a folder, zipped by zip (which reads them from
# the disk; the library writes them from memory), small ones, then every tenth holding its
# line and the rest empty (a folder of many empty files).
for kind in many sparse; do
    python3 - "$WORK/tree-$kind" "$ENTRIES" "$kind" <<'PY'
import os, sys
folder, count, sparse = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "sparse"
for i in range(count):
    sub = os.path.join(folder, "dir%d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub)
    with open(os.path.join(sub, "entry%d.txt" % i), "w") as out:
        if not sparse or i % 10 == 0:
            out.write("entry %d of the archive\n" % i)
PY
    set -- $(cd "$WORK/tree-$kind" && best sh -c 'rm -f ../theirs-$0.zip && zip -q -r ../theirs-$0.zip .' "$kind") \
        $(best sh -c 'rm -f "$1" && "$0" "$2" "$1" "$3"' "$BENCH" "$WORK/ours-$kind.zip" "$kind" "$ENTRIES")
    unzip -tq "$WORK/ours-$kind.zip" >/dev/null
    printf 'write %-6s zip -q -r %.3f / %.3f, ours %.3f / %.3f, ratio %.2f / %.2f\n' "$kind:" "$1" "$2" "$3" "$4" \
        "$(ratio "$3" "$1")" "$(ratio "$4" "$2")"
done
