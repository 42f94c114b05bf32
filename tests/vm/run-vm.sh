#!/usr/bin/env bash
# Runs GoogleTest programs inside a small virtual machine whose kernel has
# TIPC: builds an initramfs from the host's Debian kernel modules, busybox,
# the programs and the shared libraries they load, boots it under qemu (TCG)
# and runs every test case of every program as its own process.
#
#   run-vm.sh WORKDIR PROGRAM...
#
# Exit status: 0 when every case passed; 1 when a case failed or the result
# marker did not appear within VEXA_VM_TIMEOUT seconds (default 100; each
# case gets at most VEXA_VM_CASE_TIMEOUT seconds, default 30); 77
# (skipped) when no virtual machine can be had on this host, except under CI
# (CI=true), where that is a failure too.
set -uo pipefail

work=$1
shift
programs=("$@")
limit=${VEXA_VM_TIMEOUT:-100}
case_limit=${VEXA_VM_CASE_TIMEOUT:-30}
marker=VEXA-VM-RESULT

VM_WHAT="the TIPC tests"
. "$(dirname "$0")/vm-lib.sh"
vm_require_tools
vm_find_kernel net/tipc/tipc

root=$work/root
vm_root "$root" || exit 1
vm_add_modules "$root" net/ipv4/udp_tunnel net/ipv6/ip6_udp_tunnel net/tipc/tipc || exit 1
for prog in "${programs[@]}"; do
  vm_add_program "$root" "$prog" || exit 1
done
# Sanitizer settings of the calling test preset travel into the machine.
vm_add_env "$root" ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

vm_init "$root" <<INIT || exit 1
# Inside the machine TIPC must work: a case that cannot open a TIPC socket fails.
export VEXA_REQUIRE_TIPC=1
status=0
for prog in /tests/*_test; do
  cases=\$("\$prog" --gtest_list_tests | awk '/^[^ ]/ { suite = \$1 } /^  / { print suite \$1 }')
  [ -n "\$cases" ] || { echo "$marker-CASE 1 \$prog lists no test cases"; status=1; }
  for case in \$cases; do
    # A hanging case fails on its own and leaves time for the others.
    timeout $case_limit "\$prog" --gtest_filter="\$case" --gtest_brief=1
    rc=\$?
    echo "$marker-CASE \$rc \$case"
    [ "\$rc" -eq 0 ] || status=1
  done
done
echo "$marker \$status"
INIT

image=$work/initramfs.cpio
vm_pack "$root" "$image" || exit 1

log=$work/console.log
start=$(date +%s)
vm_boot "$limit" "$image" "$log"
qemu_status=$?
elapsed=$(( $(date +%s) - start ))

result=$(vm_marker "$log" "$marker")
if [ -z "$result" ]; then
  vm_console "$log"
  if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
    echo "FAIL: no result from the virtual machine within ${limit}s"
  else
    echo "FAIL: the virtual machine ended (status $qemu_status) without a result"
  fi
  exit 1
fi
if [ "$result" != 0 ]; then
  vm_console "$log"
  echo "FAIL: TIPC tests failed in the virtual machine (${elapsed}s with boot)"
  exit 1
fi
vm_console "$log" | grep -a "^$marker-CASE "
echo "PASS: TIPC tests in the virtual machine (${elapsed}s with boot, kernel ${VM_KERNEL#/boot/vmlinuz-})"
exit 0
