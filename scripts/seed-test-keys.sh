#!/usr/bin/env bash
# Puts the test programs' RSA-4096 keys (tests/support/TestKeys.cpp caches
# them beside the programs, in tests/test_keys of the build tree) into the
# build tree of each preset named, copied from build/default when that has
# them, else made with openssl. Making a key takes seconds of processor time,
# a minute under an emulator: a preset's tests then start with their keys.
#
#   seed-test-keys.sh PRESET...
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in "$@"; do
  dir=build/$preset/tests/test_keys
  mkdir -p "$dir" && chmod 700 "$dir"
  for name in rsa4096-main rsa4096-other; do
    [ -s "$dir/$name.pem" ] && continue
    if [ -s "build/default/tests/test_keys/$name.pem" ]; then
      cp "build/default/tests/test_keys/$name.pem" "$dir/$name.pem.tmp"
    else
      openssl genrsa -traditional -out "$dir/$name.pem.tmp" 4096 2>/dev/null
    fi
    mv "$dir/$name.pem.tmp" "$dir/$name.pem"
  done
done
