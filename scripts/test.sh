#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite plain,
# under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and runs every fuzz target for a bounded time.
# Exits non-zero if anything fails.
#
#   VEXA_FUZZ_SECONDS   seconds per fuzz target (default 60)
#   VEXA_TEST_PRESETS   presets to run (default "default asan tsan")
set -euo pipefail
cd "$(dirname "$0")/.."

"$(pwd)/scripts/install-deps.sh"

presets=${VEXA_TEST_PRESETS:-"default asan tsan"}
jobs=$(nproc)

for preset in $presets; do
  echo "=== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [ -f fuzz/CMakeLists.txt ]; then
  echo "=== fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  seconds=${VEXA_FUZZ_SECONDS:-60}
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds=fuzz/corpus/$name
    echo "--- $name for ${seconds}s"
    # New inputs go to a scratch directory; the committed seeds stay as they are.
    "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" $( [ -d "$seeds" ] && echo "$seeds" )
    rm -rf "$work"
  done
fi
if [ -x scripts/test-arm.sh ]; then ./scripts/test-arm.sh; fi
echo "=== all tests passed"
