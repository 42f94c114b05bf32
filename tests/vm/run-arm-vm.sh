#!/usr/bin/env bash
# Runs the cases of an ARM cross build that qemu-user cannot run (generic and
# user netlink sockets, route netlink rules, a thread's /proc entry, TIPC)
# inside a small arm64 virtual machine: Debian's arm64 kernel under
# qemu-system-aarch64 (TCG), busybox and ip from Debian's arm64 packages
# (fetch-arm64.sh, into CACHE), the programs and the libraries they load.
# 32-bit ARM programs run in the kernel's AArch32 mode.
#
#   run-arm-vm.sh WORKDIR CACHE TRIPLET ENTRY...
#
# TRIPLET is the programs' target, aarch64-linux-gnu or arm-linux-gnueabihf.
# An ENTRY PROGRAM=CASES runs the program's cases named in CASES (a
# GoogleTest filter, "*" for all of them), each as its own process; an ENTRY
# PROGRAM alone is a program that cases start. Programs keep their paths in
# the machine. Exit status: 0 when every case passed; 1 when a case failed,
# a named case does not exist or no result came within VEXA_VM_TIMEOUT
# seconds (default 150; each case gets at most VEXA_VM_CASE_TIMEOUT, default
# 30); 77 (skipped) when no machine can be had here, a failure under CI=true.
set -uo pipefail

work=$1 cache=$2 triplet=$3
shift 3
limit=${VEXA_VM_TIMEOUT:-150}
case_limit=${VEXA_VM_CASE_TIMEOUT:-30}
marker=VEXA-VM-RESULT

VM_WHAT="the ARM kernel tests"
VM_QEMU=qemu-system-aarch64
VM_QEMU_ARGS=(-M virt -cpu cortex-a57 -accel tcg -smp 2 -m 1024)
VM_CONSOLE=ttyAMA0
arm64_ldd="qemu-aarch64 -L / /lib/ld-linux-aarch64.so.1 --list"
case $triplet in
  aarch64-linux-gnu) VM_LDD=$arm64_ldd ;;
  arm-linux-gnueabihf) VM_LDD="qemu-arm -L / /lib/ld-linux-armhf.so.3 --list" ;;
  *) echo "FAIL: unknown target $triplet" >&2; exit 1 ;;
esac
. "$(dirname "$0")/vm-lib.sh"

command -v "${VM_LDD%% *}" >/dev/null || vm_unavailable "${VM_LDD%% *} not installed (package qemu-user)"
"$(dirname "$0")/fetch-arm64.sh" "$cache" || vm_unavailable "the arm64 packages could not be fetched into $cache"
fetched=$cache/root
VM_BUSYBOX=$fetched/bin/busybox
VM_KERNEL=$(ls -1 "$fetched"/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$VM_KERNEL" ] || vm_unavailable "no kernel image under $fetched/boot"
VM_MODULES=$fetched/lib/modules/${VM_KERNEL##*/vmlinuz-}/kernel
vm_require_tools
vm_find_kernel net/tipc/tipc drivers/net/veth

root=$work/root
vm_root "$root" || exit 1
vm_add_modules "$root" net/ipv4/udp_tunnel net/ipv6/ip6_udp_tunnel net/tipc/tipc drivers/net/veth || exit 1

# The real ip (the tests make network namespaces and links with it), an
# arm64 program whatever the tests' target: its libraries go to the arm64
# loader's own search path.
cp "$fetched/bin/ip" "$root/bin/ip" || exit 1
mkdir -p "$root/lib/aarch64-linux-gnu" || exit 1
for file in $($arm64_ldd "$fetched/bin/ip" | awk '$1 ~ /^\// { print $1 } $2 == "=>" && $3 ~ /^\// { print $3 }'); do
  case $file in
    /lib/ld-*) dst=$root$file ;;
    *) dst=$root/lib/aarch64-linux-gnu/$(basename "$file") ;;
  esac
  [ -e "$dst" ] || cp -L "$file" "$dst" || exit 1
done

for entry in "$@"; do
  prog=${entry%%=*}
  vm_add_program "$root" "$prog" "$(dirname "$prog")" || exit 1
  [ "$prog" = "$entry" ] || printf '%s %s\n' "$prog" "${entry#*=}" >>"$root/tests/cases"
done

{
  echo "mkdir -p /run /var && ln -s /run /var/run && mount -t tmpfs tmpfs /run"
  # Inside the machine TIPC must work: a case that cannot open a TIPC socket fails.
  echo "export VEXA_REQUIRE_TIPC=1"
  vm_run_cases "$marker" "$case_limit"
} | vm_init "$root" || exit 1

image=$work/initramfs.cpio
vm_pack "$root" "$image" || exit 1
vm_boot_and_report "$limit" "$image" "$work/console.log" "$marker" "$triplet cases"
