#!/usr/bin/env bash
# Runs the processing benchmarks of the build folder given as $1 (further arguments go to
# Google Benchmark) and prints each chain's multiple of real time.
# Usage: bench/chain/run.sh <build-dir> [benchmark options...]
set -euo pipefail
build=${1:?usage: bench/chain/run.sh <build-dir> [benchmark options...]}
shift
exe="$build/bench/chain/brellow-bench"
if [ ! -x "$exe" ]; then
  echo "brellow-bench not found in $build (build the 'brellow-bench' target)" >&2
  exit 1
fi
exec "$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true "$@"
