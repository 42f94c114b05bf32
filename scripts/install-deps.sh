#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# when any is missing. The TIPC tests run in a virtual machine booted from the
# distribution's kernel (qemu, linux-image-amd64, busybox-static, cpio), the
# power-cut test on a disk image made with mkfs.ext4 (e2fsprogs).
set -euo pipefail
packages=(build-essential cmake clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev openssl iproute2 procps pkg-config qemu-system-x86 linux-image-amd64 busybox-static cpio
          libspdlog-dev libboost-dev libmnl-dev libnl-route-3-dev python3 valgrind
          e2fsprogs)  # mkfs.ext4 for the power-cut test's virtual disk
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
