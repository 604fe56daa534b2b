#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine; ctest uses it as the crossing
# emulator and the end-to-end driver starts the bridge through it.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#       runs the program with the standard streams and exit status passed
#       through unchanged;
#   wine-run.sh --init
#       only makes the prefix;
#   wine-run.sh --appdata DIR PROGRAM.exe [ARGS...]
#       the same with %AppData% set to the Linux directory DIR (Wine replaces
#       an APPDATA taken from the Linux environment, so it is set inside the
#       Windows process tree through cmd); an empty DIR leaves it unset.
#
# The Wine prefix is $WINEPREFIX, by default build/mingw/wineprefix; it is
# made on first use. A wineserver that lingers for a few seconds is started
# when none runs, so back-to-back runs do not each pay for a server start;
# scripts/test-windows starts one for the whole test run instead.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# No window system here, and none is wanted.
unset DISPLAY WAYLAND_DISPLAY

# A Linux path as Wine sees it through its Z: drive (the root directory).
winpath() {
  local p
  p=$(realpath -m -- "$1")
  printf 'Z:%s' "${p//\//\\}"
}

if [ ! -e "$WINEPREFIX/.omrel-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -e "$WINEPREFIX/.omrel-ready" ]; then
      # Wine's background processes must not inherit the lock (fd 9).
      wineboot -i >/dev/null 2>&1 9>&-
      # No debugger report on standard output when a program crashes.
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 9>&-
      # The server writes the registry out when it ends.
      timeout 60 wineserver -w 9>&- || true
      touch "$WINEPREFIX/.omrel-ready"
    fi
  ) 9>"$WINEPREFIX/.omrel-lock"
fi

[ "${1:-}" = --init ] && exit 0

# Wine's own background processes (services, device host) start with the
# first program and live as long as the server; started from here they hold
# no pipe of the caller open. Fails quietly when a server already runs.
(
  flock 9
  if wineserver "-p${OMREL_WINESERVER_LINGER:-10}" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX/.omrel-lock"

if [ "${1:-}" = --appdata ]; then
  [ $# -ge 3 ] || { echo "usage: $0 --appdata DIR PROGRAM.exe [ARGS...]" >&2; exit 2; }
  appdata=$2
  shift 2
  cmdline=$(winpath "$1")
  shift
  for arg in "$@"; do cmdline+=" $arg"; done
  if [ -n "$appdata" ]; then
    exec wine cmd /c "set APPDATA=$(winpath "$appdata")&& $cmdline"
  fi
  exec wine cmd /c "set APPDATA=&& $cmdline"
fi
exec wine "$@"
