#!/usr/bin/env bash
# Sets everything up, builds the program and runs the bridge (server mode, all defaults).
# Arguments are passed on to brellow-bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh run
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TESTS=OFF \
  -DBRELLOW_BUILD_BENCH=OFF >build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
ninja -C build/release brellow-bridge
exec build/release/app/brellow-bridge "$@"
