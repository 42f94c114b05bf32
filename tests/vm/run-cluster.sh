#!/usr/bin/env bash
# Two virtual machines, nodes A (address 1001001) and B (1001002) of one
# TIPC cluster, joined by a virtual Ethernet link (qemu's datagram network
# over UDP on 127.0.0.1). Each machine gives itself its node address and an
# Ethernet bearer through tipc_node_tool; the two pace each other by names
# that they publish and wait for over TIPC itself.
#
#   run-cluster.sh WORKDIR test  BINDIR...   the cluster test
#   run-cluster.sh WORKDIR bench BINDIR...   the cluster benchmark
#
# The programs (vexad-monitor, vexa-cli, tipc_node_tool, and for bench
# tipc_cluster_bench) are taken from the first BINDIR that has them.
#
# test: A runs vexad-monitor with node scope, which B must not reach, then
# with cluster scope; B asks it for links and stats (with and without
# --tipc-node), and a cluster-scope member on B receives the notice of a
# link made on A. bench: both nodes run the benchmark's servers (A with
# cluster scope, B with node scope) and B measures a round trip to A and to
# itself; the results are printed.
#
# Exit status: 0 passed (or measured), 1 failed or no result within
# VEXA_VM_TIMEOUT seconds (default 85 for test, 250 for bench), 77 skipped
# where no virtual machine can be had (a failure under CI=true).
set -uo pipefail

work=$1 mode=$2
shift 2
case $mode in
  test) limit=${VEXA_VM_TIMEOUT:-85} ;;
  bench) limit=${VEXA_VM_TIMEOUT:-250} ;;
  *) echo "usage: $0 WORKDIR test|bench BINDIR..." >&2; exit 2 ;;
esac
marker=VEXA-CLUSTER

VM_WHAT="the TIPC cluster $mode"
. "$(dirname "$0")/vm-lib.sh"
vm_require_tools
modules=(net/ipv4/udp_tunnel net/ipv6/ip6_udp_tunnel net/tipc/tipc drivers/net/ethernet/intel/e1000/e1000
  drivers/net/dummy)
vm_find_kernel "${modules[@]}"

programs=(vexad-monitor vexa-cli tipc_node_tool)
[ "$mode" = bench ] && programs+=(tipc_cluster_bench)
mkdir -p "$work" || exit 1
root=$work/root
vm_root "$root" || exit 1
vm_add_modules "$root" "${modules[@]}" || exit 1
for name in "${programs[@]}"; do
  found=
  for dir in "$@"; do
    [ -x "$dir/$name" ] && { found=$dir/$name; break; }
  done
  [ -n "$found" ] || { echo "FAIL: $name not built in $*"; exit 1; }
  vm_add_program "$root" "$found" bin || exit 1
done
vm_add_env "$root" ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

# What both roles share: the node's identity and bearer, the checks, and the
# pacing names (type SYNC + step, instance 1, cluster scope).
cat >"$root/tests/common.sh" <<'COMMON'
A=1001001 B=1001002 SYNC=2118500000 GROUP=1662673690
status=0
check() { # WHAT COMMAND...: runs the command, reports its outcome
  what=$1
  shift
  if "$@"; then echo "VEXA-CLUSTER-CHECK ok $what"; else echo "VEXA-CLUSTER-CHECK FAIL $what"; status=1; fi
}
publish() { tipc_node_tool publish $((SYNC + $1)) 1 & }
await() { tipc_node_tool wait $((SYNC + $1)) 1 "${2:-60}"; }
node_up() { # ADDRESS
  ip link set eth0 up && tipc_node_tool addr "$1" && tipc_node_tool bearer eth0
}
cli() { # EXPECTED-STATUS OUT-FILE ARGUMENT...: vexa-cli's status is the one expected
  want=$1 out=$2
  shift 2
  vexa-cli "$@" >"$out" 2>&1
  rc=$?
  [ "$rc" -eq "$want" ] || { echo "vexa-cli $* gave $rc, not $want:"; cat "$out"; return 1; }
}
has() { grep -q -- "$2" "$1" || { echo "no '$2' in:"; cat "$1"; return 1; }; }
finish() { echo "VEXA-CLUSTER $status"; }
COMMON

cat >"$root/tests/test-a.sh" <<'ROLE'
. /tests/common.sh
daemon_ready() { for i in $(seq 50); do vexa-cli --tipc stats >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
check "node A up" node_up $A
ip link add vexa-a0 type dummy
vexad-monitor -s /tmp/node.sock -S node >/tmp/daemon-node.log 2>&1 &
daemon=$!
check "node-scope daemon answers on A" daemon_ready
publish 1
check "B tried the node-scope daemon" await 2
kill $daemon
wait $daemon
vexad-monitor -s /tmp/cluster.sock -S cluster >/tmp/daemon-cluster.log 2>&1 &
check "cluster-scope daemon answers on A" daemon_ready
publish 3
check "B listens for notices" await 4
ip link add vexa-a1 type dummy
check "B is done" await 5
[ "$status" -eq 0 ] || cat /tmp/daemon-*.log
finish
ROLE

cat >"$root/tests/test-b.sh" <<'ROLE'
. /tests/common.sh
joined() { for i in $(seq 50); do grep -q joined /tmp/notice.log && return 0; sleep 0.2; done; return 1; }
check "node B up" node_up $B
check "link to A up, A's first daemon running" await 1
check "node-scope daemon on A not reachable" cli 3 /tmp/o1 --tipc links
check "  ... and vexa-cli says why" has /tmp/o1 "No route to host"
check "  ... not even naming node A" cli 3 /tmp/o1 --tipc --tipc-node $A links
check "  ... which refuses the connection at once" has /tmp/o1 "Connection reset by peer"
publish 2
check "A's cluster-scope daemon running" await 3
check "links answered" cli 0 /tmp/o2 --tipc links
check "  ... with A's links" has /tmp/o2 vexa-a0
check "stats answered" cli 0 /tmp/o3 --tipc stats
# A has lo, eth0, dummy0 (made by the dummy module) and vexa-a0; B one less.
check "  ... with A's link count" has /tmp/o3 "^links 4$"
check "--tipc-node A answered" cli 0 /tmp/o4 --tipc --tipc-node $A links
check "  ... by A" has /tmp/o4 vexa-a0
check "--tipc-node of no node fails" cli 3 /tmp/o5 --tipc --tipc-node 1001099 links
check "  ... saying why" has /tmp/o5 "on node 1001099: cannot send the request \[113 - No route to host\]"
tipc_node_tool listen $GROUP 30 vexa-a1 >/tmp/notice.log 2>&1 &
listener=$!
check "cluster-scope member joined" joined
publish 4
check "notice of A's new link received on B" wait $listener
cat /tmp/notice.log
publish 5
sleep 1
finish
ROLE

cat >"$root/tests/bench-a.sh" <<'ROLE'
. /tests/common.sh
check "node A up" node_up $A
tipc_cluster_bench serve cluster &
sleep 1
publish 1
check "B is done" await 5 200
finish
ROLE

cat >"$root/tests/bench-b.sh" <<'ROLE'
. /tests/common.sh
check "node B up" node_up $B
tipc_cluster_bench serve node &
check "link to A up, A's servers running" await 1
sleep 1
for node in $A $B; do
  echo "VEXA-CLUSTER-BENCH node $node"
  VEXA_BENCH_TIPC_NODE=$node tipc_cluster_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=1 --benchmark_color=false || status=1
done
publish 5
sleep 1
finish
ROLE

vm_init "$root" <<'INIT' || exit 1
role=$(sed -n 's/.*vexa\.role=\([a-z-]*\).*/\1/p' /proc/cmdline)
sh /tests/$role.sh
INIT
image=$work/initramfs.cpio
vm_pack "$root" "$image" || exit 1

port_a=$(vm_free_udp_port)
port_b=$(vm_free_udp_port)
while [ "$port_b" = "$port_a" ]; do port_b=$(vm_free_udp_port); done
link() { # LOCAL-PORT REMOTE-PORT MAC
  echo "-netdev dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=$1,remote.type=inet,remote.host=127.0.0.1,remote.port=$2"
  echo "-device e1000,netdev=n0,mac=$3"
}
start=$(date +%s)
VM_APPEND="vexa.role=$mode-a" vm_boot "$limit" "$image" "$work/a.log" $(link "$port_a" "$port_b" 52:54:00:7e:57:0a) &
pid_a=$!
VM_APPEND="vexa.role=$mode-b" vm_boot "$limit" "$image" "$work/b.log" $(link "$port_b" "$port_a" 52:54:00:7e:57:0b) &
pid_b=$!
wait "$pid_a"
status_a=$?
wait "$pid_b"
status_b=$?
elapsed=$(($(date +%s) - start))

result_a=$(vm_marker "$work/a.log" "$marker")
result_b=$(vm_marker "$work/b.log" "$marker")
if [ "$result_a" != 0 ] || [ "$result_b" != 0 ]; then
  for node in a b; do
    echo "---- node ${node^^} console"
    vm_console "$work/$node.log"
  done
  [ -n "$result_a" ] && [ -n "$result_b" ] ||
    echo "FAIL: no result from both machines within ${limit}s (qemu status A $status_a, B $status_b)"
  echo "FAIL: TIPC cluster $mode (${elapsed}s with boot)"
  exit 1
fi
for node in a b; do
  vm_console "$work/$node.log" | grep -a "^$marker-CHECK " | sed "s/^/${node^^}: /"
done
[ "$mode" = bench ] && vm_console "$work/b.log" | sed -n "/^$marker-BENCH /,/^$marker-CHECK\|^$marker /p"
echo "PASS: TIPC cluster $mode on two virtual machines (${elapsed}s with boot, kernel ${VM_KERNEL#/boot/vmlinuz-})"
exit 0
