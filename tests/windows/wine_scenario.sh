#!/usr/bin/env bash
# The Windows build end to end under Wine, as a Windows user runs it: in a bare folder holding
# servers.yml (three servers), config.yml and the Windows stand-in as racedesk.exe, multiserver.exe
# provisions and starts the three instances and passes their health checks, restarts one that
# exits with status 1, serves the front with the server switcher over HTTP, and exits with status
# 0 on Ctrl+C (SIGINT to its Wine process) leaving no instance running; then the same folder is
# started again with TLS and the switcher is fetched over HTTPS.
#
#   bash tests/windows/wine_scenario.sh <Windows build folder>
#
# The build folder holds src/multiserver.exe and standin/standin.exe (scripts/build-windows.sh
# makes build/windows). WINEPREFIX defaults to <build folder>/wineprefix, made when missing.
# Every wait is bounded. On any exit the processes started here are ended; the folder is removed
# after a pass and kept (its path printed) after a failure. Exit status 0 when every step passed.
set -euo pipefail

build=$(cd "${1:?usage: wine_scenario.sh <Windows build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
supervisor_exe="$build/src/multiserver.exe"
standin_exe="$build/standin/standin.exe"
for file in "$supervisor_exe" "$standin_exe"; do
  [ -f "$file" ] || { echo "wine_scenario: missing $file (build the Windows targets first)" >&2; exit 2; }
done
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "wine_scenario: $tool is needed" >&2; exit 2; }
done

export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64

started=$(date +%s)
step() { printf '[wine_scenario %4ss] %s\n' "$(($(date +%s) - started))" "$*"; }

dir=$(mktemp -d /tmp/wine-scenario.XXXXXX)
pid=""       # the Wine process of multiserver.exe while it runs
passed=false

# The Unix processes of this run's instances: Wine gives each process the working directory of
# its Windows program, so an instance runs in its folder below servers/. (Their command lines
# hold only "./racedesk.exe".)
instance_pids() {
  local entry cwd
  for entry in /proc/[0-9]*; do
    cwd=$(readlink "$entry/cwd" 2>/dev/null) || continue
    case "$cwd" in "$dir"/servers/*) echo "${entry#/proc/}" ;; esac
  done
}

cleanup() {
  local status=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for left in $(instance_pids); do kill -KILL "$left" 2>/dev/null || true; done
  if $passed; then
    rm -rf "$dir"
  else
    echo "wine_scenario: FAILED (status $status); the folder is kept: $dir" >&2
    for log in "$dir"/supervisor*.log; do
      [ -f "$log" ] && { echo "--- last lines of $log" >&2; tail -n 40 "$log" >&2; }
    done
  fi
}
trap cleanup EXIT

fail() { echo "wine_scenario: $*" >&2; exit 1; }

# wait_until <seconds> <what> <command...>: runs the command every 0.2 s until it succeeds.
wait_until() {
  local bound=$1 what=$2
  shift 2
  local deadline=$(($(date +%s) + bound))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${bound} s waiting for $what"
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      fail "multiserver.exe exited while waiting for $what"
    fi
    sleep 0.2
  done
}

in_log() { grep -qF -- "$2" "$dir/$1" 2>/dev/null; }
no_instance_left() { [ -z "$(instance_pids)" ]; }
# lines_at_least <file> <n>
lines_at_least() { [ "$(wc -l <"$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
count_in() { grep -oF -- "$2" <<<"$1" | wc -l; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "making the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
step "folder $dir, front on 127.0.0.1:$port"
printf 'servers: 3\n' >"$dir/servers.yml"
sed -e "s/@PORT@/$port/" -e "s/@SESSION_KEY@/wine-scenario-session-key-0123456789abcdef/" \
  "$source_dir/scripts/config.template.yml" >"$dir/config.yml"
cp "$standin_exe" "$dir/racedesk.exe"
cp "$supervisor_exe" "$dir/multiserver.exe"
# The stand-in's control file: the second instance exits with status 1 ten seconds after it
# started; the file is emptied once it runs, so that its restart keeps running.
mkdir -p "$dir/servers/SERVER_01"
printf '{"exit_after_ms": 10000, "exit_status": 1}\n' >"$dir/servers/SERVER_01/standin.json"

# start <log file>: multiserver.exe in the folder, as a Windows user starts it.
start() {
  (cd "$dir" && exec "$wine" multiserver.exe >"$1" 2>&1) &
  pid=$!
  step "started wine64 multiserver.exe (pid $pid), log $1"
}

# stop: Ctrl+C as a console sends it; exit status 0, and no instance left.
stop() {
  step "kill -INT $pid"
  kill -INT "$pid"
  local deadline=$(($(date +%s) + 30))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "multiserver.exe still runs 30 s after SIGINT"
    sleep 0.1
  done
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "multiserver.exe exited with status $status after SIGINT"
  step "multiserver.exe exited with status 0"
  wait_until 20 "every racedesk.exe of this folder to end" no_instance_left
  step "no racedesk.exe of this folder runs"
}

# switcher <url> <curl options...>: the front serves the first instance's page with a switcher
# listing the three instances.
switcher() {
  local url=$1 page=""
  shift
  local deadline=$(($(date +%s) + 30))
  until page=$(curl -sS --max-time 10 "$@" "$url" 2>&1) &&
    [ "$(count_in "$page" 'dropdown-menu-right multiserver-dropdown"')" -eq 1 ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no page with the switcher from $url: ${page:0:2000}"
    sleep 0.5
  done
  [ "$(count_in "$page" '<a class="multiserver')" -eq 3 ] ||
    fail "the switcher of $url does not list three instances: $page"
  step "$url: the page carries the switcher with three instances"
}

# --- HTTP
# The first health check waits for provisioning, which copies the shared folders under Wine:
# about 30 s per instance on a quiet machine, several times that on a busy one.
start supervisor.log
for i in 0 1 2; do
  wait_until 400 "the health check of server $i" in_log supervisor.log "Received OK health check for server: $i"
  step "health check of server $i passed"
  if [ "$i" -eq 1 ]; then
    printf '{}\n' >"$dir/servers/SERVER_01/standin.json"
  fi
done
wait_until 60 "the restart of server 1" in_log supervisor.log "Server: 1 crashed. Restarting..."
grep -F "Server: 1 crashed. Restarting..." "$dir/supervisor.log" | grep -qF 'error="exit status 1"' ||
  fail "the restart line does not name exit status 1"
step "server 1 exited with status 1 and was restarted"
wait_until 30 "the restarted server 1 to run" lines_at_least "$dir/servers/SERVER_01/starts.log" 2
switcher "http://127.0.0.1:$port/"
stop

# --- HTTPS, the same folder started again
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
python3 - "$dir/config.yml" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
plain = '  tls:\n    enabled: false\n    cert_path: ""\n    key_path: ""\n'
assert plain in text, "no TLS block in config.yml"
open(path, "w").write(text.replace(plain, "  tls:\n    enabled: true\n    cert_path: cert.pem\n    key_path: key.pem\n"))
PY
step "TLS enabled in config.yml with a new self-signed certificate"
start supervisor-tls.log
for i in 0 1 2; do
  wait_until 400 "the health check of server $i" in_log supervisor-tls.log "Received OK health check for server: $i"
done
step "health checks of the three servers passed"
switcher "https://127.0.0.1:$port/" -k
stop

passed=true
step "passed"
