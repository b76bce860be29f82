#!/usr/bin/env bash
# Builds the JSON benchmark in Release and runs it: JavaScriptSerializer's read and write of
# a 10,000-item ProposalInfo against nlohmann's typed conversion of the same records (parse and
# from_json, to_json and dump), then prints ours/nlohmann for reading and for writing (medians
# of the repetitions, wall and CPU time; goal: each <= 1.0). Results: build/bench/out/json.json.
# Usage: bench/json/run.sh [extra Google Benchmark flags]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bdir="$top/build/bench"
out="$top/build/bench/out"
mkdir -p "$out"
cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBIDHAVEN_BENCH=ON -DBIDHAVEN_TESTS=OFF >/dev/null
cmake --build "$bdir" --target bench_json --parallel 2
"$bdir/bin/bench_json" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/json.json" --benchmark_out_format=json "$@"
python3 - "$out/json.json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
med = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
size = int(data["context"].get("json_bytes", 0))
print(f"JSON text: {size / 1e6:.2f} MB (medians; CPU time is the fairer figure on a busy machine)")
for ours, theirs, label in (("BM_SerializerRead", "BM_NlohmannTypedRead", "read / nlohmann typed read"),
                            ("BM_SerializerWrite", "BM_NlohmannTypedWrite", "write / nlohmann typed write")):
    a, b = med[ours], med[theirs]
    print(f"{label}: real {a['real_time']:.2f} / {b['real_time']:.2f} ms = {a['real_time'] / b['real_time']:.2f}, "
          f"cpu {a['cpu_time']:.2f} / {b['cpu_time']:.2f} ms = {a['cpu_time'] / b['cpu_time']:.2f}")
PY
