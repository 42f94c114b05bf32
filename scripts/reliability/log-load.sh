#!/usr/bin/env bash
# The 64-thread logging load on both sinks, every line checked:
#   scripts/reliability/log-load.sh [THREADS] [LINES] [ROUNDS]
# Standard output must hold every line once, whole and in each thread's
# order; the file (read back with vexa-logread) only logged lines, each at
# most once, in each thread's order. VEXA_BUILD picks the build directory.
source "$(dirname "$0")/common.sh"
threads=${1:-64}
lines=${2:-100000}
rounds=${3:-1}
for round in $(seq "$rounds"); do
  echo "round $round: standard output, $threads x $lines lines"
  "$load" -s stdout -t "$threads" -n "$lines" | check "$threads" "$lines" all
  echo "round $round: file, $threads x $lines lines"
  rm -f "$work"/vexad.log*
  "$load" -s file -k "$work/pub.pem" -b "$work/vexad.log" -f 32 -m 64 -t "$threads" -n "$lines"
  check_files "$work/vexad.log" "$threads" "$lines"
done
