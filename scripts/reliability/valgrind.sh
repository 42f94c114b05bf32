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
# The cases that set up a fixture (the install into a prefix that the package
# checks use) come first, in cases.setup, and run before the rest, as CTest
# orders them.
ctest --preset default -R "$regex" --show-only=json-v1 | python3 -c '
import json, sys
with open(sys.argv[1] + ".setup", "w") as setup, open(sys.argv[1], "w") as rest:
    for t in json.load(sys.stdin)["tests"]:
        if "command" not in t:
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        line = "\t".join([t["name"], props.get("WORKING_DIRECTORY", ".")] + t["command"])
        print(line, file=setup if "FIXTURES_SETUP" in props else rest)
' "$out/cases"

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
  elif [ "$status" -eq 77 ]; then
    echo "skipped  $name"  # CTest's skip code: what the case needs is not here
  elif [ "$status" -ne 0 ]; then
    echo "FAILED   $name (exit $status)"
  else
    echo "ok       $name"
  fi
}
export -f run_case

total=$(cat "$out/cases.setup" "$out/cases" | wc -l)
echo "running $total cases under memcheck, $jobs at once (logs in $out)"
for list in "$out/cases.setup" "$out/cases"; do
  tr '\n' '\0' <"$list" | xargs -0 -r -P "$jobs" -I{} bash -c 'run_case "$1" "$2"' _ "$out" {}
done | tee "$out/summary"

errors=$(grep -c '^VALGRIND' "$out/summary" || true)
failures=$(grep -c '^FAILED' "$out/summary" || true)
echo "=== $total cases: $errors with valgrind errors, $failures failed for other reasons"
if [ "$errors" -gt 0 ]; then
  grep '^VALGRIND' "$out/summary"
  exit 1
fi
