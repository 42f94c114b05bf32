#!/usr/bin/env bash
# Measures a TIPC request round trip between two nodes and on one node: boots
# two virtual machines on one virtual link (tests/vm/run-cluster.sh bench)
# and runs tipc_cluster_bench on node B against the servers of node A and
# then against its own, printing Google Benchmark's results for each.
#
#   scripts/bench-tipc.sh [BUILD_DIR]
#
# BUILD_DIR (default build/default) must hold the built benchmarks, the
# example daemon and tests/vm/tipc_node_tool. The machines run under qemu's
# TCG, so the figures compare the two exchanges with each other, not with
# real hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tests/vm/run-cluster.sh "$work" bench "$build/bench" "$build/examples/vexad-monitor" "$build/tests/vm"
