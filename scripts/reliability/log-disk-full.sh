#!/usr/bin/env bash
# Disk full: the file sink writes into a 256 KiB tmpfs (in a mount namespace
# of its own, so root is needed) until it is full and goes on logging; the
# file must stay readable to its end, holding logged lines only.
#   sudo scripts/reliability/log-disk-full.sh [ROUNDS]
source "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root (a tmpfs in a mount namespace)"; exit 2; }
rounds=${1:-5}
for round in $(seq "$rounds"); do
  unshare -m bash -c "
    set -e
    mount --make-rprivate /
    mkdir -p '$work/disk'
    mount -t tmpfs -o size=256k tmpfs '$work/disk'
    '$load' -s file -k '$work/pub.pem' -b '$work/disk/vexad.log' -f 2 -m 64 -t 8 -n 20000 -p $(( RANDOM % 200 ))
    echo -n 'round $round: '
    for f in '$work'/disk/vexad.log[0-9]*; do
      '$logread' -k '$work/key.pem' \"\$f\" | awk -v threads=8 -v lines=20000 -v mode=subset -f '$here/check-log-lines.awk'
    done
  "
done
