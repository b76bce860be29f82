#!/usr/bin/env bash
# ZIP benchmark: CreateZip and ExtractZip on 200 MB of realistic attachments, measured in the
# same run as Info-ZIP zip -6, Python's zipfile (Deflate level 6) and pigz -6 -p1 (the cost of
# Deflate alone, through zlib) for writing, and unzip and Python for reading our archive.
# Whole programs are timed with /usr/bin/time (elapsed seconds, CPU seconds, peak resident
# memory); tools take turns in each round and the table shows medians. Ratios are of elapsed
# time; on a busy machine the CPU column is the steadier one.
#
# Usage: bench/zip/run.sh [GEN_ATTACHMENTS_PY]   (or set GEN_ATTACHMENTS)
#   RUNS=5        rounds per measurement
#   TOTAL_MB=200  size of the attachment set (seed 42)
#   BENCH_DIR=build/bench   build and data folder (data is never committed)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
gen=${1:-${GEN_ATTACHMENTS:-}}
runs=${RUNS:-5}
total_mb=${TOTAL_MB:-200}
bdir=${BENCH_DIR:-$top/build/bench}

for tool in zip unzip pigz python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done

# Build (Release).
cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBIDHAVEN_BENCH=ON -DBIDHAVEN_TESTS=OFF >/dev/null
cmake --build "$bdir" --parallel 2 --target zipbench deflate_engines >/dev/null
zipbench="$bdir/bin/zipbench"

# Data: generated once per size and seed.
data="$bdir/zip-data/attachments-${total_mb}mb-seed42"
if [ ! -f "$data.done" ]; then
  if [ -z "$gen" ] || [ ! -f "$gen" ]; then
    echo "run.sh: give the path of gen-attachments.py (argument or GEN_ATTACHMENTS)" >&2
    exit 2
  fi
  rm -rf "$data"
  mkdir -p "$(dirname "$data")"
  python3 "$gen" "$data" --total-mb "$total_mb" --seed 42 >/dev/null
  touch "$data.done"
fi
work="$bdir/zip-work"
rm -rf "$work"
mkdir -p "$work"
mapfile -t files < <(cd "$data" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
bytes=$(cd "$data" && cat "${files[@]}" | wc -c)

cat > "$work/py_write.py" <<'EOF'
import sys, zipfile
out, root, names = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for n in names:
        z.write(root + '/' + n, n)
EOF
cat > "$work/py_read.py" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    files = {i.filename: z.read(i) for i in z.infolist()}
print(len(files), sum(len(b) for b in files.values()))
EOF

results="$work/results.tsv"
: > "$results"
# measure PHASE NAME OUTPUT-FILE COMMAND...: one timed run, appended to the results.
measure() {
  local phase=$1 name=$2 output=$3
  shift 3
  rm -f "$output"
  (cd "$data" && /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null)
  local size=0
  [ -f "$output" ] && size=$(stat -c %s "$output")
  read -r secs kb user sys < "$work/time.txt"
  cpu=$(python3 -c "print($user + $sys)")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$name" "$secs" "$kb" "$size" "$cpu" >> "$results"
}

cat "${files[@]/#/$data/}" > /dev/null  # warm the page cache for every tool alike
echo "zip bench: $bytes bytes in ${#files[@]} files, $runs rounds" >&2
for ((r = 1; r <= runs; r++)); do
  echo "  round $r/$runs" >&2
  measure write "CreateZip" "$work/ours.zip" "$zipbench" create "$work/ours.zip" .
  measure write "pigz -6 -p1" "$work/pigz.gz" sh -c 'exec pigz -6 -p1 -c -- "$@" > "$0"' "$work/pigz.gz" "${files[@]}"
  measure write "zip -6" "$work/zip.zip" zip -q -6 -D "$work/zip.zip" "${files[@]}"
  measure write "python zipfile -6" "$work/py.zip" python3 "$work/py_write.py" "$work/py.zip" . "${files[@]}"
  measure read "ExtractZip" "" "$zipbench" extract "$work/ours.zip"
  measure read "unzip -t" "" unzip -tqq "$work/ours.zip"
  measure read "python zipfile" "" python3 "$work/py_read.py" "$work/ours.zip"
done
unzip -tqq "$work/ours.zip" >/dev/null || { echo "run.sh: unzip rejects our archive" >&2; exit 1; }

python3 - "$results" "$bytes" "${#files[@]}" <<'EOF'
import statistics, sys
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
def med(phase, name, col):
    return statistics.median(float(r[col]) for r in rows if r[0] == phase and r[1] == name)
print(f"\nwrite: {int(sys.argv[2]):,} bytes in {sys.argv[3]} files (median of {sum(1 for r in rows if r[1] == 'CreateZip')} runs)")
print(f"{'tool':<20}{'seconds':>9}{'vs pigz':>9}{'vs ours':>9}{'CPU s':>8}{'peak MB':>10}{'output bytes':>15}")
ours_w, pigz = med('write', 'CreateZip', 2), med('write', 'pigz -6 -p1', 2)
for n in ['CreateZip', 'pigz -6 -p1', 'zip -6', 'python zipfile -6']:
    s = med('write', n, 2)
    print(f"{n:<20}{s:>9.2f}{s / pigz:>8.2f}x{s / ours_w:>8.2f}x{med('write', n, 5):>8.2f}{med('write', n, 3) / 1024:>10.0f}"
          f"{int(med('write', n, 4)):>15,}")
print(f"\nread: the CreateZip archive")
print(f"{'tool':<20}{'seconds':>9}{'vs ours':>9}{'CPU s':>8}{'peak MB':>10}")
ours_r = med('read', 'ExtractZip', 2)
for n in ['ExtractZip', 'unzip -t', 'python zipfile']:
    s = med('read', n, 2)
    print(f"{n:<20}{s:>9.2f}{s / ours_r:>8.2f}x{med('read', n, 5):>8.2f}{med('read', n, 3) / 1024:>10.0f}")
ok = lambda b: 'met' if b else 'MISSED'
print("\ngoals:")
print(f"  write <= 1.1x pigz -6 -p1: {ours_w / pigz:.2f}x {ok(ours_w <= 1.1 * pigz)}")
print(f"  write beats zip -6 and python: {ok(ours_w < med('write', 'zip -6', 2) and ours_w < med('write', 'python zipfile -6', 2))}")
print(f"  read beats unzip and python: {ok(ours_r < med('read', 'unzip -t', 2) and ours_r < med('read', 'python zipfile', 2))}")
EOF

echo
echo "Deflate engines (in-process, level 6, same files):"
"$bdir/bin/deflate_engines" "$data" 3
