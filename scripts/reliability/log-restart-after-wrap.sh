#!/usr/bin/env bash
# Restart after the rotation wrapped: a writer with 4 files of 1 MiB is
# killed once the files have wrapped, and a new process starts on the same
# files. The last line each thread got into the files before the kill must
# survive the restart (the restart must overwrite the oldest file, not the
# newest).
#   scripts/reliability/log-restart-after-wrap.sh [ROUNDS]
source "$(dirname "$0")/common.sh"
rounds=${1:-20}
last_lines() { readback -b "$work/vexad.log" 2>/dev/null | grep -o 't=[0-9]* n=[0-9]*' |
               awk '{ split($1, a, "="); split($2, b, "="); if (b[2] + 0 >= last[a[2]]) last[a[2]] = b[2] + 0 }
                    END { for (t in last) print "t=" t " n=" last[t] }' | sort; }
for round in $(seq "$rounds"); do
  rm -f "$work"/vexad.log*
  "$load" -s file -k "$work/pub.pem" -b "$work/vexad.log" -f 4 -m 1 -t 4 -n 10000000 &
  pid=$!
  while [ ! -e "$work/vexad.log3" ]; do sleep 0.05; done
  sleep "0.$(( RANDOM % 5 + 1 ))"  # by then the rotation has wrapped many times
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  before=$(last_lines)
  "$load" -s file -k "$work/pub.pem" -b "$work/vexad.log" -f 4 -m 1 -t 1 -n 10
  missing=0
  while read -r want; do
    [ -z "$want" ] && continue
    if ! readback -b "$work/vexad.log" 2>/dev/null | grep -F " $want " > /dev/null; then
      echo "FAULT round $round: lost the last line before the kill: $want"; missing=1
    fi
  done <<< "$before"
  [ "$missing" -eq 0 ] || exit 1
  echo "round $round: the last lines of all 4 threads survived the restart"
done
