#!/usr/bin/env bash
# Installs what is missing, then builds and tests the presets, runs every
# fuzz target, then the ARM tests. Exits non-zero if anything fails.
#
# The steps overlap: the presets are built one after another with every
# processor, and each preset's tests run in the background while the next
# one builds. The test that boots a virtual machine (label "vm") takes
# longest, so it starts as soon as its programs are built. The fuzz targets
# are built with the first preset and run side by side, each for as long as
# it still finds new paths in a short run. The two longest machine tests,
# the power cuts and the two-node cluster (label "vm_long"), run after that
# native part, beside the ARM tests: each has a time budget of its own, and
# on a small machine they would otherwise slow every other step. The
# benchmarks are built then as well.
#
#   VEXA_TEST_PRESETS  presets built and tested (default "default asan tsan");
#                      when given, fuzzing and the ARM tests are off unless
#                      switched on below, so "default" is the plain build only
#   VEXA_FUZZ          1 builds the fuzz targets and runs each, 0 does not
#                      (default 1, or 0 when VEXA_TEST_PRESETS is given)
#   VEXA_FUZZ_SECONDS  seconds for every fuzz target, in place of its own
#   VEXA_TEST_ARM      1 runs scripts/test-arm.sh, when it exists, once the
#                      native steps are done (default as VEXA_FUZZ)
#   VEXA_VM_PRESETS    presets whose virtual-machine tests run (default: every
#                      preset tested); the emulated machines take most of the
#                      processor time, so a small machine may keep them to one
#   VEXA_JOBS          compile jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${VEXA_TEST_PRESETS:-}" ]; then
  presets=$VEXA_TEST_PRESETS
  extras=0
else
  presets="default asan tsan"
  extras=1
fi
fuzz=${VEXA_FUZZ:-$extras}
# The fuzz targets are built in the asan preset when it is tested (the same
# compiler and sanitizers as the fuzz preset: the library is then compiled
# once for both), else in the fuzz preset. That preset is built first, so
# that the fuzz targets run while the others build.
fuzz_preset=
if [ "$fuzz" = 1 ]; then
  if [[ " $presets " == *" asan "* ]]; then
    fuzz_preset=asan
    presets="asan $(tr ' ' '\n' <<<"$presets" | grep -vx asan | tr '\n' ' ')"
  else
    fuzz_preset=fuzz
  fi
fi
arm=${VEXA_TEST_ARM:-$extras}
[ -x scripts/test-arm.sh ] || arm=0
vm_presets=${VEXA_VM_PRESETS:-$presets}
jobs=${VEXA_JOBS:-$(nproc)}
# Many tests wait on sockets and timers rather than compute: run at least 8.
test_jobs=$((jobs > 8 ? jobs : 8))

# Seconds per fuzz target: short for those whose coverage stops growing
# within seconds, longer for the log reader (slow inputs: its coverage still
# grows at 25 s) and the netlink decoder, which still finds new paths after
# a minute. The long campaigns are scripts/reliability/fuzz.sh.
declare -A fuzz_seconds=([fuzz_codec_roundtrip]=5 [fuzz_event_decode]=10 [fuzz_log_reader]=40
                         [fuzz_nl_decode]=60 [fuzz_unix_request]=5)
fuzz_default_seconds=20

# Each background step runs in a process group of its own (job control),
# so that a failing or interrupted command stops all of it.
set -m
logs=$(mktemp -d /tmp/vexa-test.XXXXXX)
bg_names=() bg_pids=()
cleanup() {
  local pid
  for pid in "${bg_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
started=$EPOCHREALTIME
times=()

# Seconds since a time taken from $EPOCHREALTIME, with one decimal.
since() { awk -v now="$EPOCHREALTIME" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }

# Runs a step in the foreground, notes its time and returns its status.
step() {
  local name=$1 t0=$EPOCHREALTIME status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  times+=("$(printf '%-22s %6s s' "$name" "$(since "$t0")")")
  return $status
}

# Starts a step in the background; its output goes to a log that is printed
# when the step is collected.
background() {
  local name=$1
  shift
  echo "=== started: $name"
  (
    t0=$EPOCHREALTIME
    status=0
    "$@" || status=$?
    printf '%-22s %6s s\n' "$name" "$(since "$t0")" >"$logs/$name.time"
    exit $status
  ) >"$logs/$name.log" 2>&1 &
  bg_names+=("$name")
  bg_pids+=($!)
}

purposes=(build test vm bench)
[ "$fuzz" = 1 ] && purposes+=(fuzz)
[ "$arm" = 1 ] && purposes+=(arm)
step "install" scripts/install-deps.sh "${purposes[@]}"

# The default preset's benchmarks are no test: they are built once the native
# part is done (see below), so that their compile does not hold up the tests.
configure_all() {
  local preset pids=() status=0 options
  for preset in $presets $([ "$fuzz_preset" = fuzz ] && echo fuzz); do
    options=()
    [ "$preset" = default ] && options+=(-DVEXA_BUILD_BENCH=OFF)
    [ "$preset" = "$fuzz_preset" ] && options+=(-DVEXA_BUILD_FUZZ=ON)
    cmake --preset "$preset" "${options[@]}" >"$logs/configure-$preset.log" 2>&1 &
    pids+=("$preset:$!")
  done
  for entry in "${pids[@]}"; do
    wait "${entry#*:}" || { status=1; echo "configuring ${entry%%:*} failed:"; cat "$logs/configure-${entry%%:*}.log"; }
  done
  return $status
}
step "configure" configure_all

fuzz_target() {
  local target=$1 name work seeds seconds
  name=$(basename "$target")
  seconds=${VEXA_FUZZ_SECONDS:-${fuzz_seconds[$name]:-$fuzz_default_seconds}}
  work=$(mktemp -d)
  seeds=fuzz/corpus/$name
  echo "--- $name for ${seconds}s"
  # New inputs go to a scratch directory; the committed seeds stay as they are.
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" $([ -d "$seeds" ] && echo "$seeds")
  local status=$?
  rm -rf "$work"
  return $status
}

start_fuzzers() {
  local target
  for target in "build/$fuzz_preset/fuzz/fuzz_"*; do
    [ -x "$target" ] && background "$(basename "$target")" fuzz_target "$target"
  done
}
if [ "$fuzz_preset" = fuzz ]; then
  step "build fuzz" cmake --build --preset fuzz -j "$jobs"
  start_fuzzers
fi

# A preset's tests other than the machine ones, with the test keys in place
# first (one copy for every preset, not one per test case that starts first).
run_suite() {
  scripts/seed-test-keys.sh "$1" && ctest --preset "$1" -LE vm -j "$test_jobs"
}

# The machine test of a preset runs longest, so it starts once its programs
# are built, while the rest of the preset builds.
for preset in $presets; do
  if [[ " $vm_presets " == *" $preset "* ]]; then
    step "build $preset TIPC" cmake --build --preset "$preset" --target tipc_vm_programs -j "$jobs"
    background "vm tests $preset" ctest --preset "$preset" -L vm -LE vm_long -j "$test_jobs" --output-log "build/$preset/vm-tests.log"
  fi
  step "build $preset" cmake --build --preset "$preset" -j "$jobs"
  [ "$preset" = "$fuzz_preset" ] && start_fuzzers
  background "tests $preset" run_suite "$preset"
done

# Waits for every background step started so far, prints its log and notes
# the failed ones.
failed=() collected=0
collect() {
  local i name status
  for ((i = collected; i < ${#bg_pids[@]}; i++)); do
    name=${bg_names[$i]}
    status=0
    wait "${bg_pids[$i]}" || status=$?
    echo "=== $name (exit $status)"
    cat "$logs/$name.log"
    [ -f "$logs/$name.time" ] && times+=("$(cat "$logs/$name.time")")
    [ "$status" -eq 0 ] || failed+=("$name")
  done
  collected=${#bg_pids[@]}
}
collect
native_part=$(since "$started")
echo "=== native part (builds, suites, fuzzing, TIPC machine) done in $native_part s"

# The long machine tests and the ARM presets run once the native steps are
# done, so that they do not load the machine under the native tests.
for preset in $presets; do
  if [[ " $vm_presets " == *" $preset "* ]]; then
    background "long vm tests $preset" ctest --preset "$preset" -L vm_long -j "$test_jobs" --no-tests=ignore \
      --output-log "build/$preset/vm-long-tests.log"
  fi
done
build_benchmarks() {
  cmake --preset default -DVEXA_BUILD_BENCH=ON >/dev/null && cmake --build --preset default -j "$jobs"
}
if [[ " $presets " == *" default "* ]]; then
  background "build benchmarks" build_benchmarks
fi
if [ "$arm" = 1 ]; then
  step "arm" scripts/test-arm.sh || failed+=("arm")
fi
collect

echo "=== times (the background steps overlap the others)"
printf '  %s\n' "${times[@]}"
printf '  %-22s %6s s\n' "native part" "$native_part" "whole command" "$(since "$started")"
if [ ${#failed[@]} -gt 0 ]; then
  # The failed tests of each step again, last, where a truncated log still
  # shows them.
  for name in "${failed[@]}"; do
    [ -f "$logs/$name.log" ] || continue
    echo "=== $name: failed tests"
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$logs/$name.log" | grep -v '^Errors while' || true
    grep -E 'FAIL:|\[  FAILED  \]|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' "$logs/$name.log" | tail -n 20 || true
  done
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all tests passed"
