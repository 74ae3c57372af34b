#!/usr/bin/env bash
# Builds the supervisor for Windows x86-64 (multiserver.exe), the stand-in as a Windows program and
# every test into build/windows/, cross-compiled with MinGW-w64; prints the path of multiserver.exe
# last. Installs what is missing (`scripts/install-deps.sh windows`) and builds the Windows
# libraries once into a cache outside the checkout (scripts/windows-deps.sh).
#
#   bash scripts/build-windows.sh                    # everything
#   bash scripts/build-windows.sh multiserver        # only the named targets
#
# JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

stage "Windows packages"
bash scripts/install-deps.sh windows

jobs="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD"
build=build/windows

stage "Windows libraries"
deps=$(JOBS="$jobs" bash scripts/windows-deps.sh | tail -n 1)
echo "== Windows libraries: $deps" >&2

stage "Windows build"
# A build tree configured with another prefix has found its libraries there: configure it afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qxF "MSUP_WINDOWS_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DMSUP_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DMSUP_WERROR=ON -DMSUP_TESTS=ON \
  -DMSUP_BENCH=OFF -DMSUP_FUZZ=OFF >/dev/null
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build" -j "$jobs" "${targets[@]}" >&2

echo "$PWD/$build/src/multiserver.exe"
