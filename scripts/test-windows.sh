#!/usr/bin/env bash
# Builds the Windows programs and tests (scripts/build-windows.sh) and runs the unit and integration
# tests under Wine with ctest, in a Wine prefix inside build/windows. Exits with ctest's status.
# (The browser test, the benchmarks and the fuzzing stay on Linux.)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

bash scripts/build-windows.sh >/dev/null
build="$PWD/build/windows"
stage "Wine tests"

# The same Wine settings as cmake/wine.sh, the emulator ctest runs every test through.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix $WINEPREFIX" >&2
  "$wine" wineboot --init >/dev/null 2>&1
fi
# A wineserver kept running for the whole run: without one, each test waits seconds for Wine's
# service processes to start and end. Its streams are detached so that ctest does not wait on them;
# `wineserver -k` ends it and every process of this prefix (only this prefix). A server of this
# prefix that already runs (wineboot's, which lingers a few seconds, or one left by an interrupted
# run) makes `wineserver -p` fail: it is let end, else ended, first.
stage_cleanup='"$wineserver" -k >/dev/null 2>&1 || true'
started=0
for _ in 1 2 3; do
  if "$wineserver" -p </dev/null >/dev/null 2>&1; then
    started=1
    break
  fi
  timeout 20 "$wineserver" -w >/dev/null 2>&1 || "$wineserver" -k >/dev/null 2>&1 || true
done
if [ "$started" != 1 ]; then
  echo "test-windows: could not start a wineserver for $WINEPREFIX" >&2
  exit 1
fi
# Wine's service processes start with the first program and live as long as the server: started
# here with detached streams, they hold no pipe of ctest open (ctest would wait for it).
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

status=0
ctest --test-dir "$build" -L 'unit|integration' -j 2 --output-on-failure || status=$?
exit "$status"
