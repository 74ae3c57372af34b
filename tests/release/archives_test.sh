#!/usr/bin/env bash
# The release archives as a user meets them, after scripts/release.sh: each is unpacked into an
# empty folder with the stand-in as racedesk.exe, and started with its own config.yml (only the
# port changed, so that it cannot meet another program's) and servers.yml. Each must provision
# and serve three healthy instances, serve each instance's page through the front, log its
# version and no warning about servers.yml, and stop with exit status 0 on Ctrl+C (SIGINT):
#
#   linux      the Linux archive on this machine;
#   old root   the Linux archive in a minimal root file system of an older Debian release
#              (debootstrap --variant=minbase bullseye: glibc 2.31) from which every library the
#              program could take from the system (OpenSSL, zlib, libstdc++, ...) is removed,
#              entered with unshare; where the package mirror has no such release, a root holding
#              only this machine's C library and libgcc_s. Instances there must inherit none of
#              the supervisor's sockets (the C library lacks the close-range spawn action);
#   windows    the Windows archive under Wine.
#
#   bash tests/release/archives_test.sh
#
# The old root is made once and kept in ${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-old-root
# (MSUP_OLD_ROOT_CACHE overrides it); its run is skipped, with the reason, only where this machine
# cannot make or enter a root file system (not root, no mount namespace). Every wait is bounded;
# the folders are removed after a pass and kept after a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/portable/CMakeCache.txt 2>/dev/null || true)
linux_archive="dist/multiserver-$version-linux-x86_64.tar.gz"
windows_archive="dist/multiserver-$version-windows-x86_64.zip"
linux_standin=build/portable/standin/standin
for file in "$linux_archive" "$windows_archive" "$linux_standin"; do
  [ -n "$version" ] && [ -f "$file" ] || {
    echo "archives_test: missing ${file:-the portable build}: run scripts/release.sh first" >&2
    exit 2
  }
done

started=$(date +%s)
step() { printf '[archives_test %4ss] %s\n' "$(($(date +%s) - started))" "$*"; }
fail() {
  echo "archives_test: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/msup-archives.XXXXXX)
pid=""       # the supervisor of the run in progress
run_dir=""   # that run's folder, whose log is shown on a failure
old_run=""   # the run folder inside the old root, removed at the end
wine_started=false
passed=false
cleanup() {
  local status=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    sleep 2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if $wine_started; then WINEPREFIX="$wine_prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  if [ -n "$run_dir" ] && ! $passed; then
    echo "archives_test: FAILED (status $status); kept: $work" >&2
    [ -f "$run_dir/supervisor.log" ] && tail -n 40 "$run_dir/supervisor.log" | tr -d '\r' >&2
  fi
  if $passed; then rm -rf "$work"; fi
  [ -n "$old_run" ] && rm -rf "$old_run"
  return "$status"
}
trap cleanup EXIT

# wait_until <seconds> <what> <command...>
wait_until() {
  local bound=$1 what=$2
  shift 2
  local deadline=$(($(date +%s) + bound))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after $bound s waiting for $what"
    kill -0 "$pid" 2>/dev/null || fail "the supervisor exited while waiting for $what"
    sleep 0.5
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# unpack <archive> <folder> <stand-in>: the archive's files in an empty folder, the stand-in as
# racedesk.exe and the front on a free loopback port; prints the port.
unpack() {
  local archive=$1 folder=$2 standin=$3 port
  mkdir -p "$folder"
  case "$archive" in
    *.zip) unzip -q -j "$archive" -d "$folder" ;;
    *) tar -xzf "$archive" -C "$folder" --strip-components=1 ;;
  esac
  cp "$standin" "$folder/racedesk.exe"
  port=$(free_port)
  grep -q '^  hostname: 0.0.0.0:8080' "$folder/config.yml" || fail "config.yml does not listen on 0.0.0.0:8080"
  sed -i "s/^  hostname: 0.0.0.0:8080/  hostname: 127.0.0.1:$port/" "$folder/config.yml"
  echo "$port"
}

healthy_instances() { # <port>
  curl -fsS --max-time 5 "http://127.0.0.1:$1/multiserver/status.json" 2>/dev/null |
    python3 -c 'import json, sys; print(sum(1 for i in json.load(sys.stdin)["instances"] if i["state"] == "healthy"))' 2>/dev/null
}
three_healthy() { [ "$(healthy_instances "$1")" = 3 ]; }

# check_serving <name> <port> <log>: three healthy instances, each one's page through the front
# with the server switcher, the version logged first and no warning about servers.yml.
check_serving() {
  local name=$1 port=$2 log=$3 server page
  wait_until 180 "three healthy instances ($name)" three_healthy "$port"
  for server in 0 1 2; do
    page=$(curl -fsS --max-time 10 "http://127.0.0.1:$port/?server=$server") ||
      fail "$name: no page of instance $server"
    grep -q 'set-server' <<<"$page" || fail "$name: the page of instance $server has no server switcher"
  done
  grep -q "INFO Starting multiserver version=$version" "$log" || fail "$name: no version line"
  if grep -a 'WARN.*servers.yml' "$log"; then fail "$name: the example servers.yml is warned about"; fi
  step "$name: three instances serve"
}

# stop <name>: Ctrl+C, then exit status 0 within 30 s.
stop() {
  local name=$1 status=0
  kill -INT "$pid"
  for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$pid" 2>/dev/null && fail "$name: still running 30 s after Ctrl+C"
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "$name: exit status $status after Ctrl+C"
  step "$name: stopped with status 0"
}

# ---- The Linux archive here ----
run_dir="$work/linux"
port=$(unpack "$linux_archive" "$run_dir" "$linux_standin")
for file in multiserver README.txt config.yml servers.yml multiserver.service; do
  [ -f "$run_dir/$file" ] || fail "the Linux archive has no $file"
done
(cd "$run_dir" && exec ./multiserver) 2>"$run_dir/supervisor.log" &
pid=$!
check_serving linux "$port" "$run_dir/supervisor.log"
stop linux

# ---- The Linux archive in an older, minimal root ----
# Makes (once) the root file system and prints its path; prints nothing when it cannot.
old_root() {
  local cache="${MSUP_OLD_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/multiserver-old-root}"
  local key root uri
  key=$(sed -n '/^old_root() {/,/^}/p' "$0" | sha256sum | cut -c1-16)
  root="$cache/$key"
  mkdir -p "$cache"
  exec 8>"$cache/.lock"
  flock 8
  if [ ! -f "$root/.complete" ]; then
    rm -rf "$root.partial"
    uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    if command -v debootstrap >/dev/null &&
      debootstrap --variant=minbase bullseye "$root.partial" "${uri:-http://deb.debian.org/debian}" \
        >"$cache/debootstrap.log" 2>&1; then
      echo "debootstrap --variant=minbase bullseye" >"$root.partial/.kind"
    else
      echo "archives_test: debootstrap of bullseye failed (log: $cache/debootstrap.log);" \
        "using this machine's C library alone" >&2
      rm -rf "$root.partial"
      mkdir -p "$root.partial"/{dev,proc,tmp,lib64,lib/x86_64-linux-gnu}
      for lib in ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 \
        libgcc_s.so.1; do
        cp -L "/lib/x86_64-linux-gnu/$lib" "$root.partial/lib/x86_64-linux-gnu/"
      done
      ln -s ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root.partial/lib64/"
      mknod -m 666 "$root.partial/dev/null" c 1 3
      echo "this machine's C library and libgcc_s only" >"$root.partial/.kind"
    fi
    # No library the program could take from the system instead of carrying it.
    find "$root.partial" \( -name 'libssl.so*' -o -name 'libcrypto.so*' -o -name 'libz.so*' \
      -o -name 'libstdc++.so*' -o -name 'libyaml*.so*' -o -name 'libmodest*' -o -name 'libfmt*' \
      -o -name 'libboost*' \) -delete
    touch "$root.partial/.complete"
    mv -T "$root.partial" "$root"
  fi
  echo "$root"
}

skip_reason=""
if [ "$(id -u)" != 0 ]; then
  skip_reason="making a root file system and entering it needs root"
elif ! unshare --mount true 2>/dev/null; then
  skip_reason="this machine allows no mount namespace (unshare --mount failed)"
fi
if [ -n "$skip_reason" ]; then
  step "old root: SKIPPED: $skip_reason"
else
  root=$(old_root)
  step "old root: $(cat "$root/.kind") ($root)"
  if found=$(find "$root" \( -name 'libssl.so*' -o -name 'libstdc++.so*' -o -name 'libz.so*' \) -print -quit) &&
    [ -n "$found" ]; then
    fail "the old root holds $found"
  fi
  old_run="$root/msup-run-$$"
  run_dir="$old_run"
  port=$(unpack "$linux_archive" "$old_run" "$linux_standin")
  unshare --mount --root="$root" --wd="/msup-run-$$" --mount-proc=/proc ./multiserver \
    2>"$old_run/supervisor.log" &
  pid=$!
  check_serving "old root" "$port" "$old_run/supervisor.log"
  # The instances hold none of the supervisor's sockets (listener, connections to instances).
  sockets() { find "/proc/$1/fd" -maxdepth 1 -lname 'socket:*' -printf '%l\n' 2>/dev/null | sort -u; }
  for instance in $(cat "$old_run"/servers/SERVER_0*/starts.log); do
    shared=$(comm -12 <(sockets "$pid") <(sockets "$instance"))
    [ -z "$shared" ] || fail "old root: instance $instance inherited the supervisor's $shared"
  done
  stop "old root"
fi

# ---- The Windows archive under Wine ----
windows_standin=build/windows/standin/standin.exe
if [ ! -f "$windows_standin" ]; then
  bash scripts/build-windows.sh standin >/dev/null
fi
run_dir="$work/windows"
port=$(unpack "$windows_archive" "$run_dir" "$windows_standin")
for file in multiserver.exe README.txt config.yml servers.yml; do
  [ -f "$run_dir/$file" ] || fail "the Windows archive has no $file"
done
[ ! -e "$run_dir/windows-checks.md" ] || fail "the Windows archive holds the maintainers' checks"
wine_prefix="$repo/build/windows/wineprefix"
export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$wine_prefix" ]; then /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1; fi
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
wine_started=true
(cd "$run_dir" && exec /usr/lib/wine/wine64 ./multiserver.exe) </dev/null >/dev/null \
  2>"$run_dir/supervisor.log" &
pid=$!
check_serving windows "$port" "$run_dir/supervisor.log"
stop windows

passed=true
step "passed"
