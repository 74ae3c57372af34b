#!/usr/bin/env bash
# Builds the libraries the Windows build links, for Windows x86-64 with MinGW-w64, from Debian's
# sources, into a prefix outside the checkout; prints the prefix's path as its last line.
#
#   libyaml, OpenSSL, modest    apt-get source of Debian 12 (bookworm), upstream tarball, static
#   GoogleTest + GMock          /usr/src/googletest (the googletest package), static
#   Boost, nlohmann-json, fmt   Debian's headers, linked (fmt header-only); small CMake package
#                               files make find_package() find them
#   zlib                        libz-mingw-w64-dev (found under /usr/x86_64-w64-mingw32)
#
# The prefix is ${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-windows-deps/<key> (MSUP_WINDOWS_DEPS_CACHE
# overrides the folder), the key being a hash of the source packages' versions, the toolchain's and
# headers' package versions, and this script. A prefix is built in a temporary folder and renamed
# into place when complete, so an interrupted build leaves nothing that looks finished.
# Expects the packages of `scripts/install-deps.sh windows`.
set -euo pipefail

script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root="${MSUP_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-windows-deps}"
jobs="${JOBS:-2}"
triple=x86_64-w64-mingw32
log() { echo "windows-deps: $*" >&2; }

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9 # one build per cache folder at a time

# A private apt configuration with a deb-src entry for bookworm: it touches neither /etc/apt nor
# the system's package lists, and every download is still checked against the signed index.
apt_dir="$root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
uri="${uri:-http://deb.debian.org/debian}"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
if ! apt-get "${apt_opts[@]}" update -qq >/dev/null 2>"$apt_dir/update.log"; then
  cat "$apt_dir/update.log" >&2
  log "could not refresh the source index; using the one from the last run"
fi

source_packages=(libyaml openssl modest)
# Each line: URI, file name, size, hash of the files apt-get source would fetch.
uris=$(apt-get "${apt_opts[@]}" source --print-uris "${source_packages[@]}" 2>/dev/null | grep "^'") || {
  log "no source index for ${source_packages[*]} (is the network reachable?)"
  exit 1
}
host_packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev googletest
  libboost1.81-dev nlohmann-json3-dev libfmt-dev)
key=$({
  echo "$uris"
  dpkg-query -W "${host_packages[@]}"
  cat "$script"
} | sha256sum | cut -c1-16)
prefix="$root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

start=$SECONDS
stage=$(mktemp -d "$root/.build-$key.XXXXXX")
trap 'rm -rf "$stage"' EXIT
src="$stage/src"
out="$stage/prefix"
mkdir -p "$src" "$out"
log "building into $prefix (logs in $stage while it runs)"

# Runs a step with its output in a log file, shown when the step fails.
step() {
  local name=$1
  shift
  log "$name"
  if ! "$@" >"$stage/$name.log" 2>&1; then
    tail -n 60 "$stage/$name.log" >&2
    log "$name failed"
    exit 1
  fi
}

# The upstream tarball is all that is needed: the mirror lacks some Debian packaging tarballs
# (modest's), which makes apt-get source exit non-zero although the upstream one arrived.
fetch() {
  local package=$1 tarball
  (cd "$stage" && apt-get "${apt_opts[@]}" source --download-only "$package" >"$stage/fetch-$package.log" 2>&1) || true
  tarball=$(echo "$uris" | awk -v p="${package}_" 'index($2, p) == 1 && $2 ~ /\.orig\.tar\./ && $2 !~ /\.asc$/ {print $2}')
  if [ -z "$tarball" ] || [ ! -s "$stage/$tarball" ]; then
    cat "$stage/fetch-$package.log" >&2
    log "the upstream tarball of $package did not arrive"
    exit 1
  fi
  mkdir -p "$src/$package"
  tar -xf "$stage/$tarball" -C "$src/$package" --strip-components=1
  log "$package: $tarball"
}
for package in "${source_packages[@]}"; do
  fetch "$package"
done

cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  "-DCMAKE_C_COMPILER=$triple-gcc-posix" "-DCMAKE_CXX_COMPILER=$triple-g++-posix"
  "-DCMAKE_RC_COMPILER=$triple-windres" "-DCMAKE_FIND_ROOT_PATH=/usr/$triple"
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF)

step googletest cmake -S /usr/src/googletest -B "$stage/b-googletest" "${cmake_cross[@]}" \
  -Dgtest_disable_pthreads=ON -DINSTALL_GTEST=ON
step googletest-build cmake --build "$stage/b-googletest" -j "$jobs"
step googletest-install cmake --install "$stage/b-googletest"

step libyaml cmake -S "$src/libyaml" -B "$stage/b-libyaml" "${cmake_cross[@]}" -DBUILD_TESTING=OFF
step libyaml-build cmake --build "$stage/b-libyaml" -j "$jobs"
step libyaml-install cmake --install "$stage/b-libyaml"

# modest turns -Werror on, and GCC 12 warns about a strncpy in myhtml/serialization.c; its CMake
# fails with MODEST_BUILD_SHARED=OFF, so it is configured with the defaults and only the static
# library is built.
step modest cmake -S "$src/modest" -B "$stage/b-modest" "${cmake_cross[@]}" \
  -DCMAKE_C_FLAGS=-Wno-stringop-truncation
step modest-build cmake --build "$stage/b-modest" -j "$jobs" --target modest_static
modest_lib=$(find "$stage/b-modest" -name 'libmodest*.a' | head -n 1)
[ -n "$modest_lib" ] || {
  log "modest: no static library was built"
  exit 1
}
cp "$modest_lib" "$out/lib/libmodest.a"
cp -R "$src/modest/include/." "$out/include/"

(
  cd "$src/openssl"
  step openssl env CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
    --prefix="$out" --libdir=lib
  step openssl-build make -j "$jobs" build_libs
  step openssl-install make install_dev
)

# Debian's header-only libraries: a folder holding only links to their folders (never
# /usr/include itself, which would bring glibc's headers in), and a CMake package for each.
mkdir -p "$out/include-debian"
for dir in boost nlohmann fmt; do
  ln -s "/usr/include/$dir" "$out/include-debian/$dir"
done
header_package() { # name version target [compile definitions]
  local dir="$out/lib/cmake/$1"
  mkdir -p "$dir"
  cat >"$dir/$1Config.cmake" <<EOF
# Debian's $1 headers for the Windows build (made by scripts/windows-deps.sh).
get_filename_component(_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET $3)
  add_library($3 INTERFACE IMPORTED)
  set_target_properties($3 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "\${_prefix}/include-debian"
                        INTERFACE_COMPILE_DEFINITIONS "${4:-}")
endif()
unset(_prefix)
EOF
  cat >"$dir/$1ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION OR NOT PACKAGE_FIND_VERSION_MAJOR STREQUAL "${2%%.*}")
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}
# The upstream version of an installed Debian package (no epoch, no revision, no +dfsg).
upstream_version() { dpkg-query -W -f='${Version}' "$1" | sed -E 's/^[0-9]+://; s/[-+~].*$//'; }
header_package Boost "$(upstream_version libboost1.81-dev)" Boost::headers
header_package nlohmann_json "$(upstream_version nlohmann-json3-dev)" nlohmann_json::nlohmann_json
header_package fmt "$(upstream_version libfmt-dev)" fmt::fmt FMT_HEADER_ONLY=1

# pkg-config files name the temporary folder; CMake finds everything through its own packages.
rm -rf "$out/lib/pkgconfig" "$out/share/pkgconfig"
{
  echo "$uris" | awk '{print $2}'
  dpkg-query -W "${host_packages[@]}"
} >"$out/VERSIONS"
touch "$out/.complete"
if ! mv -T "$out" "$prefix" 2>/dev/null; then
  [ -f "$prefix/.complete" ] || {
    log "could not move the prefix into $prefix"
    exit 1
  }
fi
log "done in $((SECONDS - start)) s"
echo "$prefix"
