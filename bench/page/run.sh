#!/usr/bin/env bash
# Runs the page benchmark from the build folder given as $1 (default build/release) against that
# build's brellow-bridge; further arguments go to page_bench.py (--minutes M, --level).
set -euo pipefail
build=${1:-build/release}
shift || true
exec /usr/bin/python3 "$(dirname "$0")/page_bench.py" --bridge "$build/app/brellow-bridge" "$@"
