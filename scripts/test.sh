#!/usr/bin/env bash
# Installs what is missing, builds, checks the format and runs every test twice: a release
# build (unit and integration tests, the browser test included) and an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then runs each fuzz target for a short bounded time; then
# cross-builds for Windows and runs the unit and integration tests under Wine
# (scripts/test-windows.sh); last, makes the release archives (scripts/release.sh: the portable
# Linux build and the Windows build) and starts each one as a user would, the Linux one also in a
# minimal root of an older Debian release (tests/release/archives_test.sh). Prints the wall time
# of every stage at its end, also when a stage fails (scripts/stages.sh; fuzz.sh and
# test-windows.sh add their own stages to the table).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/stages.sh
if [ -z "${MSUP_STAGE_LOG:-}" ]; then
  MSUP_STAGE_LOG=$(mktemp "${TMPDIR:-/tmp}/msup-stages.XXXXXX")
  export MSUP_STAGE_LOG
  stage_cleanup='stage_table; rm -f "$MSUP_STAGE_LOG"'
fi

stage install
bash scripts/install-deps.sh build test

jobs=$(nproc)
# Compiler cache entries keyed by paths relative to the checkout, so that another clone of the
# repository reuses them.
export CCACHE_BASEDIR="$PWD"
# Builds with debug information (the sanitizer and fuzzing builds) are cached without their build
# folder in the key as well; otherwise every new clone compiles them from nothing. (The cached
# objects' debug information may then name the folder of an earlier clone.)
export CCACHE_NOHASHDIR=1

stage format
git ls-files -- 'src/*.cpp' 'src/*.h' 'standin/*.cpp' 'standin/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp' \
  | xargs -r clang-format --dry-run --Werror

stage "release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_WERROR=ON -DMSUP_TESTS=ON \
  -DMSUP_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs"
stage "release tests"
ctest --test-dir build/release --output-on-failure -j "$jobs"

stage "sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMSUP_SANITIZE=ON -DMSUP_WERROR=ON -DMSUP_TESTS=ON \
  -DMSUP_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE browser

stage_end
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash scripts/fuzz.sh

bash scripts/test-windows.sh

stage "release"
# Its own Windows build steps are not counted again as stages of their own.
MSUP_STAGE_LOG="" bash scripts/release.sh >/dev/null
stage "release archives"
bash tests/release/archives_test.sh
