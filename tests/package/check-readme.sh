#!/usr/bin/env bash
# Runs the README's commands exactly as it shows them against the library
# installed in a scratch prefix: the minimal program built with the
# pkg-config command and with the CMake project, each then started with no
# LD_LIBRARY_PATH; the Unix-socket server and client built with their
# command, the client's request answered by the server and its failure said
# once the server has gone. The README marks each block it shows with a comment line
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

# The Unix-socket server and client.
mkdir -p "$work/unix"
block unix-server >"$work/unix/server.cpp"
block unix-client >"$work/unix/client.cpp"
unix_build=$(block unix-build)
(cd "$work/unix" && PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig bash -euo pipefail -c "$unix_build")
sock=$work/unix/example.sock
env -u LD_LIBRARY_PATH "$work/unix/server" "$sock" >"$work/unix/server.out" 2>&1 &
server=$!
for _ in $(seq 1 200); do [ -S "$sock" ] && break; kill -0 $server 2>/dev/null || break; sleep 0.05; done
[ -S "$sock" ] || { echo "FAIL: the server made no socket: $(cat "$work/unix/server.out")"; kill $server 2>/dev/null; exit 1; }
answer=$(env -u LD_LIBRARY_PATH "$work/unix/client" "$sock" hello) || { echo "FAIL: the client failed"; kill $server; exit 1; }
[ "$answer" = 5 ] || { echo "FAIL: the client printed '$answer', not 5"; kill $server; exit 1; }
kill -TERM $server
wait $server || { echo "FAIL: the server did not stop with status 0 on SIGTERM"; exit 1; }
grep -qx "listening on $sock" "$work/unix/server.out" || { echo "FAIL: the server printed: $(cat "$work/unix/server.out")"; exit 1; }
[ ! -e "$sock" ] || { echo "FAIL: the server left its socket file"; exit 1; }
if error=$(env -u LD_LIBRARY_PATH "$work/unix/client" "$sock" hello 2>&1); then
  echo "FAIL: the client got an answer with no server there: $error"; exit 1
fi
[[ $error == "$sock: connect: No such file or directory" ]] || { echo "FAIL: the client said '$error'"; exit 1; }
echo "ok: the Unix-socket server and client"
