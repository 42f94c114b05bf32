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

unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: no virtual machine for the TIPC tests: $*" >&2
    exit 1
  fi
  echo "SKIP: no virtual machine for the TIPC tests: $*"
  exit 77
}

qemu=$(command -v qemu-system-x86_64) || unavailable "qemu-system-x86_64 not installed (package qemu-system-x86)"
busybox=$(command -v busybox) || unavailable "busybox not installed (package busybox-static)"
command -v cpio >/dev/null || unavailable "cpio not installed"
# ldd succeeds only for a dynamically linked program.
if ldd "$busybox" >/dev/null 2>&1; then
  unavailable "$busybox is not statically linked (package busybox-static)"
fi

# The newest kernel image that comes with the TIPC module and its helpers.
kernel= modules=
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -rV); do
  version=${image#/boot/vmlinuz-}
  dir=/lib/modules/$version/kernel/net
  if ls "$dir"/tipc/tipc.ko* >/dev/null 2>&1; then
    kernel=$image modules=$dir
    break
  fi
done
[ -n "$kernel" ] || unavailable "no /boot/vmlinuz-* with a TIPC module (package linux-image-amd64)"
[ -r "$kernel" ] || unavailable "$kernel is not readable"

root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,tests} || exit 1
cp "$busybox" "$root/bin/busybox" || exit 1

# Modules in load order, decompressed so that busybox insmod can load them.
n=0
for mod in ipv4/udp_tunnel ipv6/ip6_udp_tunnel tipc/tipc; do
  src=$(ls "$modules/$mod".ko* 2>/dev/null | head -n 1)
  [ -n "$src" ] || unavailable "module $mod missing under $modules"
  dst=$root/modules/$n-$(basename "$mod").ko
  case $src in
    *.xz) xz -dc "$src" >"$dst" ;;
    *.zst) zstd -qdc "$src" >"$dst" ;;
    *.gz) gzip -dc "$src" >"$dst" ;;
    *) cp "$src" "$dst" ;;
  esac || exit 1
  n=$((n + 1))
done

# Each program, the dynamic loader at its own path, and every library the
# program loads in one directory of the image that the init script puts on
# the library path (the build tree may lie under /tmp, which the machine
# mounts afresh, so the programs' run paths cannot be relied on there).
mkdir -p "$root/libs"
for prog in "${programs[@]}"; do
  cp "$prog" "$root/tests/" || exit 1
  for loader in $(ldd "$prog" | awk '$1 ~ /^\// { print $1 }'); do
    [ -e "$root$loader" ] || { mkdir -p "$root$(dirname "$loader")" && cp -L "$loader" "$root$loader"; } || exit 1
  done
  for lib in $(ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
    [ -e "$root/libs/$(basename "$lib")" ] || cp -L "$lib" "$root/libs/" || exit 1
  done
done

# Sanitizer settings of the calling test preset travel into the machine.
env_file=$root/tests/env
: >"$env_file"
for var in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [ -n "${!var:-}" ] && printf 'export %s=%q\n' "$var" "${!var}" >>"$env_file"
done

cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin GTEST_COLOR=no LD_LIBRARY_PATH=/libs
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
for m in /modules/*.ko; do insmod "\$m" || echo "insmod \$m failed"; done
ip link set lo up
. /tests/env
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
poweroff -f
INIT
chmod +x "$root/init"

image=$work/initramfs.cpio
(cd "$root" && find . | cpio -o -H newc --quiet >"$image") || exit 1

log=$work/console.log
start=$(date +%s)
timeout --kill-after=5 "$limit" "$qemu" -accel tcg -m 512 -nographic -no-reboot -nic none -kernel "$kernel" \
  -initrd "$image" -append "console=ttyS0 quiet panic=-1" </dev/null >"$log" 2>&1
qemu_status=$?
elapsed=$(( $(date +%s) - start ))

result=$(tr -d '\r' <"$log" | sed -n "s/^$marker \([0-9]*\)\$/\1/p" | tail -n 1)
if [ -z "$result" ]; then
  tr -d '\r' <"$log"
  if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
    echo "FAIL: no result from the virtual machine within ${limit}s"
  else
    echo "FAIL: the virtual machine ended (status $qemu_status) without a result"
  fi
  exit 1
fi
if [ "$result" -ne 0 ]; then
  tr -d '\r' <"$log"
  echo "FAIL: TIPC tests failed in the virtual machine (${elapsed}s with boot)"
  exit 1
fi
tr -d '\r' <"$log" | grep -a "^$marker-CASE "
echo "PASS: TIPC tests in the virtual machine (${elapsed}s with boot, kernel ${kernel#/boot/vmlinuz-})"
exit 0
