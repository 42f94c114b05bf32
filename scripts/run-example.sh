#!/usr/bin/env bash
# Installs what is missing, builds the library and its example program, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vexa-minimal
exec ./build/default/examples/minimal/vexa-minimal "$@"
