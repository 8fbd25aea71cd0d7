#!/usr/bin/env bash
# Runs the floods benchmark from the build folder given as $1 (default build/release) against
# that build's brellow-bridge; further arguments go to floods_bench.py (--tries N, --settle S).
set -euo pipefail
build=${1:-build/release}
shift || true
exec /usr/bin/python3 "$(dirname "$0")/floods_bench.py" --bridge "$build/app/brellow-bridge" "$@"
