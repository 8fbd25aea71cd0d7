#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: a plain optimised build, a build with
# AddressSanitizer + UndefinedBehaviorSanitizer, and the further stages listed below.
# Usage: scripts/test.sh [stage...]   (stages: release asan tsan windows; default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup-deps.sh run test

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then stages=(release asan tsan windows); fi

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  ninja -C "$dir" -j "$jobs"
}

for stage in "${stages[@]}"; do
  echo "=== stage: $stage"
  case "$stage" in
    release)
      mkdir -p build
      build build/release -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TESTS=ON -DBRELLOW_BUILD_BENCH=ON
      ctest --test-dir build/release -j "$jobs"
      ;;
    asan)
      mkdir -p build
      build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_SANITIZE=address,undefined
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
      LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan -j "$jobs"
      ;;
    tsan)
      # ThreadSanitizer over the tests of the threaded parts: the server, the bridge and the
      # plug-in editors.
      mkdir -p build
      build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLOW_SANITIZE=thread
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
        ctest --test-dir build/tsan -j "$jobs" -L '^(net|bridge|editor)$'
      ;;
    windows)
      # Cross-compiled with mingw-w64; the tests run under Wine in a prefix of the build's own,
      # with one persistent wine server (and Wine's services started outside the test runs,
      # whose output pipes they would otherwise hold open).
      mkdir -p build
      build build/windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh"
      export WINEPREFIX="$root/build/windows/wineprefix"
      bash scripts/wine-prefix.sh
      WINEDEBUG=-all wineserver -p >/dev/null 2>&1
      trap 'WINEPREFIX="$root/build/windows/wineprefix" wineserver -k >/dev/null 2>&1 || true' EXIT
      scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 </dev/null
      ctest --test-dir build/windows -j "$jobs"
      wineserver -k >/dev/null 2>&1 || true
      trap - EXIT
      unset WINEPREFIX
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
