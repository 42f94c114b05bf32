#!/usr/bin/env bash
# Builds the arm64 and armhf presets side by side and runs the whole suite of
# each: under qemu-user, and the cases qemu-user cannot run in an arm64
# virtual machine (the test arm_vm, tests/vm/run-arm-vm.sh). scripts/test.sh
# runs it after the native presets. Exits non-zero if anything fails; when
# ARM cannot be tested on this machine it says why and exits 0, except under
# CI=true, where that fails too.
#
#   VEXA_ARM_PRESETS   presets to run (default "arm64 armhf"; empty: none)
set -euo pipefail
cd "$(dirname "$0")/.."

unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: ARM cannot be tested here: $*" >&2
    exit 1
  fi
  echo "SKIP: ARM cannot be tested here: $*"
  exit 0
}

presets=${VEXA_ARM_PRESETS-"arm64 armhf"}
[ -n "$presets" ] || exit 0
./scripts/install-deps.sh arm
for tool in aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ qemu-aarch64 qemu-arm; do
  command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done

# Tests that start a built program (the tools, the daemon, a consumer of the
# installed package) need the kernel to hand ARM programs to qemu.
binfmt=/proc/sys/fs/binfmt_misc
for arch in aarch64 arm; do
  grep -qx enabled "$binfmt/qemu-$arch" 2>/dev/null && continue
  [ "$(id -u)" -eq 0 ] || unavailable "qemu-$arch is not registered with binfmt_misc (as root: update-binfmts --enable qemu-$arch)"
  mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt" || unavailable "binfmt_misc cannot be mounted"
  update-binfmts --enable "qemu-$arch" || unavailable "update-binfmts --enable qemu-$arch failed"
  grep -qx enabled "$binfmt/qemu-$arch" || unavailable "qemu-$arch stays disabled in binfmt_misc"
done

# The virtual machine's kernel and programs, fetched before the clock of
# its test starts.
tests/vm/fetch-arm64.sh build/arm-vm-cache || unavailable "the arm64 kernel packages cannot be fetched"

count=$(wc -w <<<"$presets")
jobs=$(( ($(nproc) + count - 1) / count ))
mkdir -p build
start=$(date +%s)

# Runs one step for every preset at once; prints each one's output in turn
# and fails when any of them failed.
each() {
  local step=$1 preset pids=() failed=0 i=0
  for preset in $presets; do
    "$step" "$preset" >"build/$preset-$step.log" 2>&1 &
    pids+=($!)
  done
  for preset in $presets; do
    if wait "${pids[$i]}"; then
      echo "=== $step: $preset"
    else
      echo "=== $step: $preset FAILED"
      failed=1
    fi
    cat "build/$preset-$step.log"
    i=$((i + 1))
  done
  return "$failed"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"; }
run_tests() { scripts/seed-test-keys.sh "$1" && ctest --preset "$1" -j "$jobs"; }

each build
echo "=== ARM builds done in $(( $(date +%s) - start ))s"
each run_tests
echo "=== ARM tests done in $(( $(date +%s) - start ))s with the builds"
