#!/usr/bin/env bash
# Makes the release archives in dist/ (git-ignored), the version being project(... VERSION) of
# CMakeLists.txt; prints their paths last:
#
#   dist/multiserver-<version>-windows-x86_64.zip     multiserver.exe, README.txt, config.yml,
#                                                     servers.yml
#   dist/multiserver-<version>-linux-x86_64.tar.gz    multiserver, README.txt, config.yml,
#                                                     servers.yml, multiserver.service (systemd)
#
# README.txt is packaging/README.txt.in with README.md's user sections (scripts/readme_txt.py);
# the examples and the unit come from packaging/. The Linux program is the portable build
# (cmake/linux-portable.cmake: glibc 2.31's root folder, every other library static): the log
# shows its libraries, its newest C library symbol and the unit's systemd-analyze exposure, and
# the script fails when one of them is beyond its bound. The portable stand-in is built beside
# it (build/portable/standin) for the tests of the archives. JOBS sets the parallel jobs
# (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build windows
jobs="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD"

echo "== Linux root folder (glibc 2.31)" >&2
sysroot=$(bash scripts/linux-sysroot.sh | tail -n 1)
echo "== Linux build (build/portable)" >&2
fresh=()
if [ -f build/portable/CMakeCache.txt ] &&
  ! grep -qxF "MSUP_LINUX_SYSROOT:PATH=$sysroot" build/portable/CMakeCache.txt; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B build/portable -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-portable.cmake" \
  -DMSUP_LINUX_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DMSUP_WERROR=ON -DMSUP_TESTS=OFF \
  -DMSUP_BENCH=OFF -DMSUP_FUZZ=OFF -DMSUP_SANITIZE=OFF >/dev/null
cmake --build build/portable -j "$jobs" --target multiserver standin >&2
linux_bin=build/portable/src/multiserver
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/portable/CMakeCache.txt)
[ -n "$version" ] || {
  echo "release: no project version in CMakeLists.txt" >&2
  exit 1
}
echo "== version $version" >&2

# What the Linux program needs of the system it runs on: the C library, libgcc_s and the
# dynamic loader, and no symbol newer than the root folder's C library has.
echo "== Linux program: libraries and newest C library symbol" >&2
ldd "$linux_bin" >&2
needed=$(objdump -p "$linux_bin" | awk '$1 == "NEEDED" {print $2}')
allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libgcc_s\.so\.1|ld-linux-x86-64\.so\.2)$'
if unexpected=$(echo "$needed" | grep -Ev "$allowed"); then
  echo "release: the Linux program needs other libraries: $unexpected" >&2
  exit 1
fi
newest=$(objdump -T "$linux_bin" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sort -uV | tail -n 1)
limit=$(ls "$sysroot"/lib/x86_64-linux-gnu/libc-*.so | sed -E 's/.*libc-([0-9.]+)\.so/GLIBC_\1/')
echo "newest C library symbol: $newest (the root folder's C library: $limit)" >&2
if [ "$(printf '%s\n%s\n' "$newest" "$limit" | sort -V | tail -n 1)" != "$limit" ]; then
  echo "release: the Linux program needs $newest, newer than $limit" >&2
  exit 1
fi

echo "== systemd unit" >&2
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=true packaging/multiserver.service 2>&1 | tail -n 1)
  echo "systemd-analyze security: $exposure" >&2
  score=$(echo "$exposure" | grep -oE '[0-9]+\.[0-9]' | head -n 1)
  if [ -z "$score" ] || awk -v s="$score" 'BEGIN { exit !(s >= 5.0) }'; then
    echo "release: the unit's exposure is not below 5.0" >&2
    exit 1
  fi
else
  echo "systemd-analyze is not installed here: the unit's exposure is not measured" >&2
fi

echo "== Windows build" >&2
exe=$(JOBS="$jobs" bash scripts/build-windows.sh multiserver | tail -n 1)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# readme <windows|linux> <program>: packaging/README.txt.in for one system, with the user
# sections of README.md (scripts/readme_txt.py) as its guide.
readme() {
  local other=linux
  [ "$1" = linux ] && other=windows
  python3 scripts/readme_txt.py README.md "$1" >"$stage/guide-$1.txt"
  sed -e "/^\[$other\]/d" -e "s/^\[$1\]//" -e "s/@VERSION@/$version/g" -e "s/@PROGRAM@/$2/g" \
    -e "s/@PROGRAM_COLUMN@/$(printf '%-19s' "$2")/" \
    -e "/^@GUIDE@$/{r $stage/guide-$1.txt" -e "d}" packaging/README.txt.in
}

name="multiserver-$version-windows-x86_64"
mkdir -p "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/$name/multiserver.exe" "$exe"
readme windows multiserver.exe | sed 's/$/\r/' >"$stage/$name/README.txt"
for example in config.yml servers.yml; do
  sed 's/$/\r/' "packaging/$example" >"$stage/$name/$example"
done

linux="multiserver-$version-linux-x86_64"
mkdir -p "$stage/$linux"
strip -o "$stage/$linux/multiserver" "$linux_bin"
readme linux multiserver >"$stage/$linux/README.txt"
cp packaging/config.yml packaging/servers.yml packaging/multiserver.service "$stage/$linux/"

mkdir -p dist
rm -f "dist/$name.zip" "dist/$linux.tar.gz"
(cd "$stage" && zip -q -X -r "$OLDPWD/dist/$name.zip" "$name")
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "dist/$linux.tar.gz" "$linux"

echo "== release $version" >&2
ls -l "dist/$name.zip" "dist/$linux.tar.gz" >&2
echo "$PWD/dist/$name.zip"
echo "$PWD/dist/$linux.tar.gz"
