#!/usr/bin/env bash
# Builds the optimised program and runs the benchmarks.
# Usage: scripts/bench.sh [chain|net|streams|floods|page ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh run test
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TESTS=ON -DBRELLOW_BUILD_BENCH=ON >build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
# The benchmarks and what they start or load (the bridge, the fixture plug-in), not the tests.
ninja -C build/release brellow-bench brellow-ws-bench brellow-streams-bench

which=("$@")
if [ ${#which[@]} -eq 0 ]; then which=(chain net streams floods page); fi
for b in "${which[@]}"; do
  script="bench/$b/run.sh"
  if [ -f "$script" ]; then
    echo "=== benchmark: $b"
    bash "$script" build/release
  fi
done
