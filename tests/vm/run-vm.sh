#!/usr/bin/env bash
# Runs GoogleTest programs inside a small virtual machine whose kernel has
# TIPC: builds an initramfs from the host's Debian kernel modules, busybox,
# the programs and the shared libraries they load, boots it under qemu (TCG)
# and runs every test case of every program as its own process.
#
#   run-vm.sh WORKDIR PROGRAM...
#
# Exit status: 0 when every case passed; 1 when a case failed or the result
# marker did not appear within VEXA_VM_TIMEOUT seconds (default 240; each
# case gets at most VEXA_VM_CASE_TIMEOUT seconds, default 60); 77
# (skipped) when no virtual machine can be had on this host, except under CI
# (CI=true), where that is a failure too.
set -uo pipefail

work=$1
shift
programs=("$@")
# The limits catch a hang, not a slow machine: the emulated machine shares
# the processors with builds and fuzzing, and on two of them a sanitizer
# preset's run took up to 100 s where it takes 55 s alone.
limit=${VEXA_VM_TIMEOUT:-240}
case_limit=${VEXA_VM_CASE_TIMEOUT:-60}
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
  echo "/tests/$(basename "$prog") *" >>"$root/tests/cases"
done
# Sanitizer settings of the calling test preset travel into the machine.
vm_add_env "$root" ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

# Inside the machine TIPC must work: a case that cannot open a TIPC socket fails.
{
  echo "export VEXA_REQUIRE_TIPC=1"
  vm_run_cases "$marker" "$case_limit"
} | vm_init "$root" || exit 1

image=$work/initramfs.cpio
vm_pack "$root" "$image" || exit 1
vm_boot_and_report "$limit" "$image" "$work/console.log" "$marker" "TIPC tests"
