#!/usr/bin/env bash
# Sets everything up, builds the program and runs the bridge (server mode, all defaults).
# Arguments are passed on to brellow-bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
ninja -C build/release brellow-bridge
exec build/release/app/brellow-bridge "$@"
