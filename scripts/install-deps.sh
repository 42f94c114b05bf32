#!/usr/bin/env bash
# Installs the Debian packages that one or more purposes need, when any is
# missing, without recommended packages:
#
#   scripts/install-deps.sh PURPOSE...
#
#   build   compile the library, the tools and the example daemon
#   demo    what scripts/run-example.sh runs besides the build (openssl, ip)
#   test    the unit and package tests (GoogleTest; clang with its sanitizer
#           runtimes for the asan and tsan presets; lld links them quickly)
#   fuzz    the fuzz targets (clang with libFuzzer)
#   vm      the tests in virtual machines (TIPC, power cut): qemu, the
#           distribution's kernel with its modules (/boot/vmlinuz-*,
#           /lib/modules) and mkfs.ext4 for the power-cut test's disk
#   bench   Google Benchmark and the benchmarks' reference libraries (the
#           default preset builds the benchmarks)
#   arm     cross compilers, the target's libraries (NAME:ARCH, the
#           architecture is added to dpkg) and emulation for the ARM presets;
#           the arm64 libraries of ip for the arm64 virtual machine, whose
#           kernel tests/vm/fetch-arm64.sh downloads
#   reliability  the long checks under scripts/reliability/
#
# Each purpose is one list below; add a package to the list of the purpose
# that needs it.
set -euo pipefail

declare -A lists=(
  [build]="build-essential cmake libssl-dev"
  [demo]="openssl iproute2 procps"
  [test]="libgtest-dev libgmock-dev clang libclang-rt-14-dev lld pkg-config openssl iproute2 procps"
  [fuzz]="clang libclang-rt-14-dev"
  [vm]="qemu-system-x86 linux-image-amd64 busybox-static cpio e2fsprogs"
  [bench]="libbenchmark-dev libspdlog-dev libboost-dev libmnl-dev libnl-route-3-dev python3"
  [arm]="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user qemu-user-binfmt binfmt-support qemu-system-arm cpio openssl pkg-config libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf libbpf1:arm64 libbsd0:arm64 libcap2:arm64 libelf1:arm64 libmnl0:arm64"
  [reliability]="valgrind openssl"
)

[ $# -gt 0 ] || { echo "usage: $0 PURPOSE... (${!lists[*]})" >&2; exit 2; }
wanted=()
for purpose in "$@"; do
  [ -n "${lists[$purpose]+set}" ] || { echo "$0: no purpose '$purpose' (${!lists[*]})" >&2; exit 2; }
  read -ra names <<<"${lists[$purpose]}"
  wanted+=("${names[@]}")
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
done
# One package install at a time on this machine (parallel builds and the
# package test take the same lock).
$SUDO flock /tmp/apt.lock apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive flock /tmp/apt.lock apt-get install -y -q --no-install-recommends "${missing[@]}"
