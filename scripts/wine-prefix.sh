#!/usr/bin/env bash
# Creates the Wine prefix that the Windows tests run in (WINEPREFIX), once: headless (the
# "null" graphics driver), and with crashes ending the process with an error instead of
# starting a debugger that may let it exit with 0.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix to create}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ -f "$WINEPREFIX/.brellow-ready" ]; then exit 0; fi
mkdir -p "$WINEPREFIX"
wine wineboot -i >/dev/null 2>&1
wineserver -w
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /d no-such-debugger.exe /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /d 1 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1
wineserver -w
touch "$WINEPREFIX/.brellow-ready"
