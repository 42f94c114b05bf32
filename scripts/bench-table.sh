#!/usr/bin/env bash
# Prints the side-by-side benchmark table: for every row of bench/table.tsv,
# the cost of our path and of its reference measured in the same program run,
# their ratio, the goal and whether it is met.
#
#   scripts/bench-table.sh [-r REPETITIONS] [-b BENCH_DIR] [-p PATTERN]
#
# Each benchmark program is run once, filtered to the benchmarks its rows
# name, with REPETITIONS (default 10) interleaved repetitions in random
# order; the cost of a benchmark is its median real time per iteration, or
# the inverse of its median items per second when it counts items. Build the
# benchmarks first (cmake --preset default && cmake --build --preset default);
# BENCH_DIR defaults to build/default/bench. With -p, only the rows whose
# path matches the extended regular expression PATTERN are run and shown
# (to rerun the rows near their goals with more repetitions).
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=10
bench_dir=build/default/bench
pattern=
while getopts "r:b:p:" opt; do
  case $opt in
    r) repetitions=$OPTARG ;;
    b) bench_dir=$OPTARG ;;
    p) pattern=$OPTARG ;;
    *) echo "usage: $0 [-r REPETITIONS] [-b BENCH_DIR] [-p PATTERN]" >&2; exit 2 ;;
  esac
done

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
table=$results/table.tsv
grep -v '^#' bench/table.tsv | awk -F'\t' -v p="$pattern" 'p == "" || $1 ~ p' >"$table"

# Rows: path, binary, ours, reference, goal, description; '#' starts a comment.
binaries=$(grep -v '^#' "$table" | awk -F'\t' 'NF >= 5 { print $2 }' | sort -u)
for binary in $binaries; do
  program=$bench_dir/$binary
  if [ ! -x "$program" ]; then
    echo "note: $program not built; its rows are shown as missing" >&2
    continue
  fi
  # An anchored filter over the exact names of this program's benchmarks.
  filter=$(grep -v '^#' "$table" | awk -F'\t' -v b="$binary" '$2 == b { print $3; print $4 }' | sort -u |
           sed 's/[][().*+?^$|\\{}]/\\&/g' | paste -sd'|')
  echo "running $binary ($repetitions repetitions)..." >&2
  "$program" --benchmark_filter="^($filter)\$" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json >"$results/$binary.json"
done

python3 - "$table" "$results" <<'EOF'
import json, os, sys

table, results = sys.argv[1], sys.argv[2]

def costs(binary):
    """Median cost in nanoseconds of every benchmark the program ran."""
    path = os.path.join(results, binary + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        if "items_per_second" in b and b["items_per_second"] > 0:
            cost = 1e9 / b["items_per_second"]
        else:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            cost = b["real_time"] * scale
        out[b["run_name"]] = cost
    return out

def show(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= size:
            return "%.3g %s" % (ns / size, unit)
    return "%.3g ns" % ns

cache = {}
rows = []
with open(table) as f:
    for line in f:
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        path, binary, ours, ref, goal, desc = (line.split("\t") + [""] * 6)[:6]
        if binary not in cache:
            cache[binary] = costs(binary)
        c = cache[binary]
        # A goal of "-": the ratio is reported, with nothing to meet.
        goal_text = "none" if goal == "-" else "≤ " + goal
        if ours in c and ref in c:
            ratio = c[ours] / c[ref]
            met = "-" if goal == "-" else ("yes" if ratio <= float(goal) else "NO")
            rows.append((path, show(c[ours]), "%s (%s)" % (show(c[ref]), desc), "%.2f" % ratio, goal_text, met))
        else:
            rows.append((path, "missing", desc, "-", goal_text, "-"))

head = ("Path", "Ours", "Reference", "Ratio", "Goal", "Met")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
def line(r):
    return "| " + " | ".join(r[i].ljust(widths[i]) for i in range(len(r))) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
EOF
