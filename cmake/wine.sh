#!/bin/sh
# Runs a Windows program under Wine in the given Wine prefix, without Wine's debug output and
# without the Mono and Gecko installers:  cmake/wine.sh <wine prefix> <program.exe> [arguments...]
# (the cross-build's CMAKE_CROSSCOMPILING_EMULATOR; wine64 is not on PATH without i386 multiarch).
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "$@"
