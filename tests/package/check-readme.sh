#!/usr/bin/env bash
# Runs the README's commands exactly as it shows them against the library
# installed in a scratch prefix: the minimal program built with the
# pkg-config command and with the CMake project, each then started with no
# LD_LIBRARY_PATH. The README marks each block it shows with a comment line
# "<!-- readme-test: NAME -->" just before the block.
#
#   check-readme.sh README PREFIX LIBDIR WORK
set -euo pipefail
readme=$1 prefix=$2 libdir=$3 work=$4
expected="event 1 ran with data 42"

# Prints the fenced block marked NAME; fails when there is none.
block() {
  local text
  text=$(awk -v marker="<!-- readme-test: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$readme")
  [ -n "$text" ] || { echo "FAIL: $readme has no block marked '$1'" >&2; return 1; }
  printf '%s\n' "$text"
}

# Runs a built program with no LD_LIBRARY_PATH and checks what it printed.
run_program() {
  local out
  out=$(env -u LD_LIBRARY_PATH "$1" 2>&1) || { echo "FAIL: $1 exited non-zero: $out"; exit 1; }
  [[ $out == *"$expected"* ]] || { echo "FAIL: $1 printed '$out', without '$expected'"; exit 1; }
  echo "ok: $1"
}

rm -rf "$work"
mkdir -p "$work/pc" "$work/cmake"
program=$(block minimal)
cmake_project=$(block cmake-project)
pc_command=$(block pkg-config)

printf '%s\n' "$program" >"$work/pc/my_daemon.cpp"
(cd "$work/pc" && PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig bash -euo pipefail -c "$pc_command")
run_program "$work/pc/my_daemon"

printf '%s\n' "$program" >"$work/cmake/my_daemon.cpp"
printf '%s\n' "$cmake_project" >"$work/cmake/CMakeLists.txt"
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake/build" >/dev/null
run_program "$work/cmake/build/my_daemon"
