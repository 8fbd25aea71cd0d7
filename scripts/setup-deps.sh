#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing.
# Usage: scripts/setup-deps.sh [run|test ...]   (default: run test)
#   run   what building and running the bridge needs, and the zam plug-ins it hosts
#   test  everything else: test frameworks, peers and tools of the tests and benchmarks, the
#         Windows cross build with Wine, fuzzing
# Safe to run again: packages already present are left alone.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  # libraries the program is built on
  nlohmann-json3-dev juce-modules-source-data
  # editor windows on Linux
  libx11-dev
  # TLS and the bridge's certificates on Linux
  libssl-dev
  # real VST3 plug-ins for the presets' slots
  zam-plugins
)

test_packages=(
  # test frameworks and benchmarks
  googletest libgtest-dev libbenchmark-dev
  # a display for the editor tests
  xvfb x11-utils libgl1-mesa-dri
  # independent WebSocket peers for the tests and the benchmark
  python3 python3-pytest python3-websockets python3-numpy libboost-dev
  # a real browser for the web page's test
  chromium chromium-driver python3-selenium
  # a certificate store for that browser, to trust the bridge's authority in
  libnss3-tools
  # fuzzing
  clang-14 libclang-rt-14-dev
  # the Windows build and its test run
  g++-mingw-w64-x86-64 wine wine64
)

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then sets=(run test); fi
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "unknown package set: $set (use run or test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# axe-core, the accessibility checker the page's browser test runs, from the npm registry at a
# fixed version, checked against its known digest, into build/tools (the tests look there).
if [[ " ${sets[*]} " == *" test "* ]]; then
  axe_version=4.10.3
  axe_sha256=0f2b4d7dcdf7d1219df8d1959ad68e565f51d14c3f0d88bb71cd59abeb956292
  axe_dir="$(cd "$(dirname "$0")/.." && pwd)/build/tools/axe-core-$axe_version"
  if [ ! -f "$axe_dir/axe.min.js" ]; then
    mkdir -p "$axe_dir"
    tarball="$axe_dir/axe-core.tgz"
    python3 -c 'import sys, urllib.request; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])' \
      "https://registry.npmjs.org/axe-core/-/axe-core-$axe_version.tgz" "$tarball"
    echo "$axe_sha256  $tarball" | sha256sum -c --quiet
    tar -xzf "$tarball" -C "$axe_dir" --strip-components=1 package/axe.min.js
    rm "$tarball"
  fi
fi
