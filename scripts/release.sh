#!/usr/bin/env bash
# Makes the release archives in dist/ (git-ignored), the version being project(... VERSION) of
# CMakeLists.txt:
#
#   dist/multiserver-<version>-windows-x86_64.zip     multiserver.exe, README.txt, servers.yml,
#                                                     windows-checks.md
#   dist/multiserver-<version>-linux-x86_64.tar.gz    multiserver, README.txt, servers.yml,
#                                                     multiserver.service (systemd)
#
# The README and the example come from packaging/. JOBS sets the parallel jobs (default: cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build windows
jobs="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD"

echo "== Linux build (build/dist-linux)" >&2
cmake -S . -B build/dist-linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_WERROR=ON -DMSUP_TESTS=OFF -DMSUP_BENCH=OFF \
  -DMSUP_FUZZ=OFF -DMSUP_SANITIZE=OFF >/dev/null
cmake --build build/dist-linux -j "$jobs" --target multiserver >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/dist-linux/CMakeCache.txt)
[ -n "$version" ] || {
  echo "release: no project version in CMakeLists.txt" >&2
  exit 1
}
echo "== version $version" >&2

echo "== Windows build" >&2
exe=$(JOBS="$jobs" bash scripts/build-windows.sh multiserver | tail -n 1)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The Debian packages that hold the shared libraries the Linux program loads.
linux_packages=$(ldd build/dist-linux/src/multiserver | awk '$3 ~ /^\// {print $3}' \
  | while read -r lib; do dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true; done \
  | cut -d: -f1 | sort -u | grep -v -x -e libc6 -e libgcc-s1 -e libstdc++6 | paste -sd' ' -)

# readme <windows|linux> <program> <path separator>: packaging/README.txt.in for one platform.
readme() {
  local other=linux
  [ "$1" = linux ] && other=windows
  sed -e "/^\[$other\]/d" -e "s/^\[$1\]//" -e "s/@VERSION@/$version/g" -e "s/@PROGRAM@/$2/g" \
    -e "s|@SEP@|$3|g" -e "s/@LINUX_PACKAGES@/$linux_packages/g" packaging/README.txt.in
}

name="multiserver-$version-windows-x86_64"
mkdir -p "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/$name/multiserver.exe" "$exe"
# shellcheck disable=SC1003 # a backslash as sed's replacement text
readme windows multiserver.exe '\\' | sed 's/$/\r/' >"$stage/$name/README.txt"
sed 's/$/\r/' packaging/servers.yml >"$stage/$name/servers.yml"
# What a maintainer checks on real Windows before a release (the tests run under Wine).
sed 's/$/\r/' docs/windows-checks.md >"$stage/$name/windows-checks.md"

linux="multiserver-$version-linux-x86_64"
mkdir -p "$stage/$linux"
strip -o "$stage/$linux/multiserver" build/dist-linux/src/multiserver
readme linux multiserver / >"$stage/$linux/README.txt"
cp packaging/servers.yml packaging/multiserver.service "$stage/$linux/"

mkdir -p dist
rm -f "dist/$name.zip" "dist/$linux.tar.gz"
(cd "$stage" && zip -q -X -r "$OLDPWD/dist/$name.zip" "$name")
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "dist/$linux.tar.gz" "$linux"

echo "== release $version" >&2
ls -l "dist/$name.zip" "dist/$linux.tar.gz" >&2
echo "$PWD/dist/$name.zip"
echo "$PWD/dist/$linux.tar.gz"
