#!/bin/sh
# Runs a Windows program under Wine in the given Wine prefix, without Wine's debug output and
# without the Mono and Gecko installers:  cmake/wine.sh <wine prefix> <program.exe> [arguments...]
# (the cross-build's CMAKE_CROSSCOMPILING_EMULATOR; wine64 is not on PATH without i386 multiarch).
#
# Now and then (once in about 1,600 test runs here, on a busy machine) Wine ends a program with a
# failure status before it wrote a single byte, with nothing on standard error, as if the program
# never ran. A test program always writes first (GoogleTest names itself), so a failure with no
# output at all is started once more, and says so; any other result, and a second silent failure,
# is the program's.
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
out=$(mktemp "${TMPDIR:-/tmp}/wine-out.XXXXXX") || exec /usr/lib/wine/wine64 "$@"
for try in 1 2; do
  /usr/lib/wine/wine64 "$@" >"$out"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$try" -eq 2 ]; then break; fi
  echo "wine.sh: $1 ended with status $status before writing anything; started once more" >&2
done
cat "$out"
rm -f "$out"
exit "$status"
