#!/usr/bin/env bash
# Fuzzes every libFuzzer target (AddressSanitizer + UndefinedBehaviorSanitizer,
# leak detection on) for a given time each, starting from its seed corpus.
# A crash, leak, sanitizer report or an input that runs longer than 10 s
# stops that target and is reported; the input that caused it is kept.
#
#   scripts/reliability/fuzz.sh [SECONDS_PER_TARGET] [JOBS_PER_TARGET]
#
# Defaults: 600 seconds, 1 job. Results (logs, new inputs, failing inputs) go
# to build/reliability/fuzz-<date>/; the committed seeds are not changed.
# Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

seconds=${1:-600}
jobs=${2:-1}
out=$(pwd)/build/reliability/fuzz-$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 8 >/dev/null

failed=()
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$out/$name/inputs" "$out/$name/failures"
  seeds=fuzz/corpus/$name
  echo "--- $name: ${seconds}s, $jobs job(s)"
  # With several jobs, libFuzzer writes each job's log as fuzz-<n>.log into
  # the current directory: run from the target's result directory.
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  status=0
  (cd "$out/$name" && "$root/$target" -max_total_time="$seconds" -timeout=10 -detect_leaks=1 -print_final_stats=1 \
     "${parallel[@]}" -artifact_prefix="$out/$name/failures/" inputs $([ -d "$root/$seeds" ] && echo "$root/$seeds")) \
    >"$out/$name/log" 2>&1 || status=$?
  runs=$( { cat "$out/$name/log"; cat "$out/$name"/fuzz-*.log 2>/dev/null || true; } |
         awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$out/$name/failures")" ]; then
    echo "    FAILED after $runs inputs (exit $status): see $out/$name/log and $out/$name/failures/"
    failed+=("$name")
  else
    echo "    $runs inputs, no crash, leak or hang"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "=== every fuzz target ran ${seconds}s without a fault (results in $out)"
