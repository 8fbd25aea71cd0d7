#!/usr/bin/env bash
# Runs the WebSocket round-trip benchmark from the build folder given as $1 (default
# build/release), with the real bridge program of that build measured beside the in-process
# servers; further arguments go to brellow-ws-bench (--rounds N, --messages N).
set -euo pipefail
build=${1:-build/release}
shift || true
exec "$build/bench/net/brellow-ws-bench" --bridge "$build/app/brellow-bridge" "$@"
