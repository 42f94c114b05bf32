#!/usr/bin/env bash
# Fetches what the arm64 virtual machine is made of on a build machine of
# another architecture: Debian's arm64 kernel with its modules, a static
# busybox and the ip command, downloaded as packages and unpacked into
# CACHE/root, never installed. Nothing is fetched when CACHE has them.
#
#   fetch-arm64.sh CACHE
#
# Needs apt to know the arm64 packages (dpkg --add-architecture arm64, then
# apt-get update; scripts/install-deps.sh arm does both).
set -euo pipefail
cache=$1
[ -f "$cache/ready" ] && exit 0
mkdir -p "$cache"
exec 9>"$cache.lock"
flock 9
[ -f "$cache/ready" ] && exit 0

kernel=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
if [ -z "$kernel" ]; then
  echo "apt knows no arm64 kernel package (run scripts/install-deps.sh arm)" >&2
  exit 1
fi
rm -rf "$cache/root" "$cache/debs"
mkdir -p "$cache/root" "$cache/debs"
(cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$kernel" busybox-static:arm64 iproute2:arm64)
for deb in "$cache"/debs/*.deb; do
  dpkg-deb -x "$deb" "$cache/root"
done
rm -rf "$cache/debs"
echo "$kernel" >"$cache/ready"
