#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's Wine prefix (made by
# deps.sh; made here if missing). CMake uses this as the emulator for the
# cross-built tests, so ctest and test discovery run them the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/versions.sh"
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(bash "$here/deps.sh" --wine)
fi
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or Gecko installers: the tests need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$(dirname "$WINEPREFIX")/.wine.lock"
  flock 8
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$LUMO_WINE" wineboot -i >/dev/null 2>&1
    "$LUMO_WINESERVER" -w
  fi
  exec 8>&-
fi
exec "$LUMO_WINE" "$@"
