#!/usr/bin/env bash
# Makes the root folder that the portable Linux build compiles and links against, outside the
# checkout; prints its path as its last line. The program built against it needs nothing but a C
# library as old as Debian 11's (glibc 2.31), libgcc_s and the dynamic loader:
#
#   C library        libc6, libc6-dev and linux-libc-dev of Debian 11 (bullseye), Debian's own
#                    binary packages unpacked: its headers, and its libraries to link against
#   C++ library      the compiler's own headers; libstdc++ linked statically (-static-libstdc++);
#                    libgcc_s (the unwinder, shared) of Debian 11's libgcc-s1 to link against,
#                    so that no newer symbol of it is needed
#   OpenSSL, zlib,   links to Debian 12's static archives and headers (libssl-dev, zlib1g-dev,
#   libyaml, modest  libyaml-dev, libmodest-dev): built against glibc 2.36, they use nothing
#                    that glibc 2.31 lacks (checked: the release script fails on a newer symbol)
#   Boost, nlohmann- links to Debian's headers, with small CMake package files (fmt header-only)
#   json, fmt
#
# Never the host's /usr/include itself: its C library headers would win over the old ones.
# The folder is ${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-linux-sysroot/<key>
# (MSUP_LINUX_SYSROOT_CACHE overrides the parent), the key being a hash of the packages'
# download addresses, the host packages it links to and this script; it is made in a temporary
# folder and renamed into place when complete. cmake/linux-portable.cmake uses it.
set -euo pipefail

script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root="${MSUP_LINUX_SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-linux-sysroot}"
suite=bullseye
multiarch=x86_64-linux-gnu
log() { echo "linux-sysroot: $*" >&2; }

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9 # one build per cache folder at a time

# A private apt configuration for the older release's binary packages: it touches neither
# /etc/apt nor the system's package lists or status, and every download is checked against the
# signed index.
apt_dir="$root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/status"
uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
uri="${uri:-http://deb.debian.org/debian}"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=$apt_dir/status" -o APT::Sandbox::User=root)
if ! apt-get "${apt_opts[@]}" update -qq >/dev/null 2>"$apt_dir/update.log"; then
  cat "$apt_dir/update.log" >&2
  log "could not refresh the $suite package index; using the one from the last run"
fi

packages=(libc6 libc6-dev linux-libc-dev libgcc-s1)
uris=$(apt-get "${apt_opts[@]}" download --print-uris "${packages[@]}" 2>/dev/null | grep "^'") || {
  log "no $suite package index for ${packages[*]} (is the package mirror reachable?)"
  exit 1
}
host_packages=(libssl-dev zlib1g-dev libyaml-dev libmodest-dev libboost1.81-dev nlohmann-json3-dev
  libfmt-dev)
key=$({
  echo "$uris"
  dpkg-query -W "${host_packages[@]}"
  cat "$script"
} | sha256sum | cut -c1-16)
sysroot="$root/$key"

if [ -f "$sysroot/.complete" ]; then
  echo "$sysroot"
  exit 0
fi

stage=$(mktemp -d "$root/.build-$key.XXXXXX")
trap 'rm -rf "$stage"' EXIT
out="$stage/sysroot"
mkdir -p "$out"
log "making $sysroot"
(cd "$stage" && apt-get "${apt_opts[@]}" download "${packages[@]}" >"$stage/download.log" 2>&1) || {
  cat "$stage/download.log" >&2
  log "the $suite packages did not arrive"
  exit 1
}
for deb in "$stage"/*.deb; do
  dpkg-deb -x "$deb" "$out"
  log "unpacked $(basename "$deb")"
done
# The packages' absolute links (/lib64/ld-linux-x86-64.so.2 -> /lib/...) would lead out of the
# folder: make them relative.
find "$out" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$out$target")" "$link"
done

# The host's libraries and headers, each by a link of its own.
for header in boost nlohmann fmt openssl yaml.h zlib.h zconf.h modest mycore mycss myencoding \
  myfont myhtml myunicode myurl; do
  [ -e "/usr/include/$header" ] || {
    log "missing /usr/include/$header (scripts/install-deps.sh build installs it)"
    exit 1
  }
  ln -s "/usr/include/$header" "$out/usr/include/$header"
done
ln -s "/usr/include/$multiarch/openssl" "$out/usr/include/$multiarch/openssl"
for library in libssl.a libcrypto.a libz.a libyaml.a libmodest.a; do
  ln -s "/usr/lib/$multiarch/$library" "$out/usr/lib/$multiarch/$library"
done

header_package() { # name version target [compile definitions]
  local dir="$out/usr/lib/cmake/$1"
  mkdir -p "$dir"
  cat >"$dir/$1Config.cmake" <<EOF
# Debian's $1 headers for the portable build (made by scripts/linux-sysroot.sh); they are in
# the root folder's usr/include, which the compiler searches already.
if(NOT TARGET $3)
  add_library($3 INTERFACE IMPORTED)
  set_target_properties($3 PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${4:-}")
endif()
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

{
  echo "$uris" | awk '{print $2}'
  dpkg-query -W "${host_packages[@]}"
} >"$out/VERSIONS"
touch "$out/.complete"
if ! mv -T "$out" "$sysroot" 2>/dev/null; then
  [ -f "$sysroot/.complete" ] || {
    log "could not move the folder into $sysroot"
    exit 1
  }
fi
log "done"
echo "$sysroot"
