#!/usr/bin/env bash
# Runs every CTest case of the default preset under valgrind's memcheck, one
# process per case as CTest runs them, and reports each case with a memory
# error (invalid read or write, use of uninitialised memory, invalid free) or
# a definite or indirect leak. A case that fails under valgrind for another
# reason (valgrind's slowness exceeding a test's generous time limit, say) is
# listed apart.
#
#   scripts/reliability/valgrind.sh [JOBS] [CASE_REGEX]
#
# Defaults: 8 cases at once, every case. Logs go to
# build/reliability/valgrind-<date>/. Exits 1 when any case has a valgrind
# error.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${1:-8}
regex=${2:-.}
out=$(pwd)/build/reliability/valgrind-$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out"
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/install-deps.sh reliability installs it)" >&2; exit 2; }

cmake --preset default >/dev/null
cmake --build --preset default -j 8 >/dev/null

# One line per case: name, working directory, then the command, tab-separated.
ctest --preset default -R "$regex" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    if "command" not in t:
        continue
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    print("\t".join([t["name"], wd] + t["command"]))
' >"$out/cases"

run_case() {
  local out=$1 line=$2
  IFS=$'\t' read -r -a f <<<"$line"
  local name=${f[0]} wd=${f[1]} log
  log="$out/$(echo "$name" | tr '/ ' '__').log"
  local status=0
  (cd "$wd" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=30 \
     --log-file="$log.vg" "${f[@]:2}") >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 99 ]; then
    echo "VALGRIND $name"
  elif [ "$status" -ne 0 ]; then
    echo "FAILED   $name (exit $status)"
  else
    echo "ok       $name"
  fi
}
export -f run_case

total=$(wc -l <"$out/cases")
echo "running $total cases under memcheck, $jobs at once (logs in $out)"
tr '\n' '\0' <"$out/cases" | xargs -0 -P "$jobs" -I{} bash -c 'run_case "$1" "$2"' _ "$out" {} | tee "$out/summary"

errors=$(grep -c '^VALGRIND' "$out/summary" || true)
failures=$(grep -c '^FAILED' "$out/summary" || true)
echo "=== $total cases: $errors with valgrind errors, $failures failed for other reasons"
if [ "$errors" -gt 0 ]; then
  grep '^VALGRIND' "$out/summary"
  exit 1
fi
