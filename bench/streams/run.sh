#!/usr/bin/env bash
# Runs the real-time streams benchmark from the build folder given as $1 (default build/release)
# against that build's brellow-bridge; further arguments go to brellow-streams-bench (--chain
# mock|zam|both, --streams LIST, --seconds S, --stalls, --pick-port, ...).
set -euo pipefail
build=${1:-build/release}
shift || true
exec "$build/bench/streams/brellow-streams-bench" --bridge "$build/app/brellow-bridge" "$@"
