#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix, headless and quiet.
# Usage: scripts/wine-run.sh <program.exe> [arguments...]   (WINEPREFIX must be set)
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the build}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
exec /usr/bin/wine "$@"
