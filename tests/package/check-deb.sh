#!/usr/bin/env bash
# Builds the Debian package from the build tree, installs it with apt-get as
# a user would, runs two of its tools, builds and runs a program against it
# (CMake package and pkg-config, found without any search path given), and
# removes it again. Needs root, and no other copy of the library in
# /usr/local, which would come first; skipped otherwise. Install, checks and
# removal hold /tmp/apt.lock, which every package install on this machine
# takes, so that no other install or package test runs in between.
#
#   check-deb.sh CPACK BUILD_DIR WORK CONSUMER_DIR [UNIT_FILE_NAME]
set -euo pipefail
cpack=$1 build=$2 work=$3 consumer=$4 unit=${5:-}
package=vexa-utils
expected="installed library ran event 7 with data 42"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-deb dpkg-query dpkg-shlibdeps flock pkg-config; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

rm -rf "$work"
mkdir -p "$work"
# cpack writes the build tree's list of installed files: keep a real one.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$work/manifest.kept"
(cd "$build" && "$cpack" -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
rm -f "$manifest"
[ -f "$work/manifest.kept" ] && mv "$work/manifest.kept" "$manifest"
deb=$(ls "$work"/${package}_*.deb)
echo "built $deb"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for want in usr/lib/libvexa_utils.so.1 usr/include/vexa/Context.h usr/lib/cmake/VexaUtils/VexaUtilsConfig.cmake \
            usr/lib/pkgconfig/vexa_utils.pc usr/bin/vexa-cli usr/bin/vexa-logread usr/bin/vexa-diag \
            usr/bin/vexad-monitor ${unit:+usr/lib/systemd/system/$unit}; do
  grep -qx "\./$want" <<<"$contents" || fail "the package lacks /$want"
done

# A copy installed by hand into /usr/local (the README's own install command)
# comes first for the compiler's headers, CMake, pkg-config and the loader
# alike: a consumer built here would take parts of it, not of the package.
if compgen -G "/usr/local/include/vexa" >/dev/null || compgen -G "/usr/local/lib*/libvexa_utils.so*" >/dev/null ||
   compgen -G "/usr/local/lib*/cmake/VexaUtils" >/dev/null; then
  skip "another copy of the library is installed in /usr/local, which comes before the package's /usr"
fi

exec 9>/tmp/apt.lock
flock -w 300 9 || fail "/tmp/apt.lock stayed held for 5 minutes"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  skip "$package is already installed; this test does not touch an install it did not make"
fi
remove() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >"$work/purge.log" 2>&1 || cat "$work/purge.log"; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install $deb failed"; }

if [ -n "$unit" ]; then
  # The unit starts the daemon where the package put it.
  exec_path=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "/usr/lib/systemd/system/$unit" | head -n 1)
  [ -x "$exec_path" ] || fail "$unit starts '$exec_path', which the package did not install"
fi
/usr/bin/vexa-cli --help >/dev/null || fail "vexa-cli --help failed"
/usr/bin/vexa-logread -h >/dev/null || fail "vexa-logread -h failed"

cmake -S "$consumer" -B "$work/consumer" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configuring the consumer failed"; }
found=$(sed -n 's/^VexaUtils_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[ "$found" = /usr/lib/cmake/VexaUtils ] || fail "find_package(VexaUtils) found '$found', not the package's"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "building the consumer failed"; }
out=$("$work/consumer/consumer") && [[ $out == *"$expected"* ]] || fail "the consumer printed '$out'"

# shellcheck disable=SC2046  # pkg-config's flags are words
c++ -std=c++17 "$consumer/main.cpp" $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs vexa_utils) -o "$work/consumer-pc" ||
  fail "building with pkg-config's flags failed"
out=$("$work/consumer-pc") && [[ $out == *"$expected"* ]] || fail "the consumer built with pkg-config printed '$out'"

trap - EXIT
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
[ ! -e /usr/lib/libvexa_utils.so.1 ] || fail "/usr/lib/libvexa_utils.so.1 is still there after the purge"
echo "PASS: $(basename "$deb") installed, used and removed"
