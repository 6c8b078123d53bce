#!/usr/bin/env bash
# Runs the launcher's harness under Wine on a virtual display, in a Wine prefix of its own
# (created on first use), with a fresh C:\lt for the throw-away installation folders.
# Usage: run-harness.sh <Wine prefix> <wine runner> <harness.exe> <launcher.exe> <fake MarloDesk.exe>
set -euo pipefail
prefix=$1 runner=$2 harness=$3 launcher=$4 fake=$5
export WINEPREFIX=$prefix WINEDEBUG=${LAUNCHER_WINEDEBUG:--all}
# Wine takes the ANSI code page from the locale: this one gives 1252, which the cases are written in.
export LC_ALL=C.UTF-8
rm -rf "$prefix/drive_c/lt"
# wineserver -w inside the display's lifetime, so the desktop ends before its display does.
exec xvfb-run -a -s '-screen 0 1920x1200x24' bash -c '"$1" "$2" "$3" "$4" "$1" "$5"; rc=$?; wineserver -w || true; exit $rc' \
  run-harness "$runner" "$harness" "$launcher" "$fake" "$prefix"
