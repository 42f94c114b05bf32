#!/usr/bin/env bash
# kill -9 while the file sink writes, then read everything back:
#   scripts/reliability/log-kill9.sh [ROUNDS]
# Each round kills a 16-thread writer after a random delay; vexa-logread must
# read every file to its end (but for a record the kill cut short), and the
# lines must be logged ones, each at most once, in each thread's order.
source "$(dirname "$0")/common.sh"
rounds=${1:-20}
for round in $(seq "$rounds"); do
  rm -f "$work"/vexad.log*
  "$load" -s file -k "$work/pub.pem" -b "$work/vexad.log" -f 4 -m 1 -t 16 -n 1000000 &
  pid=$!
  sleep "0.$(( RANDOM % 9 + 1 ))"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  echo -n "round $round: "
  check_files "$work/vexad.log" 16 1000000
done
