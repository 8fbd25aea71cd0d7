#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test, when it is missing.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the program is built on
  nlohmann-json3-dev juce-modules-source-data
  # real VST3 plug-ins hosted by the tests
  zam-plugins
  # editor windows on Linux, and a display for their tests
  libx11-dev xvfb x11-utils libgl1-mesa-dri
  # independent WebSocket peers for the tests and the benchmark
  python3 python3-pytest python3-websockets python3-numpy libboost-dev
  # fuzzing
  clang-14 libclang-rt-14-dev
  # the Windows build and its test run
  g++-mingw-w64-x86-64 wine wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
