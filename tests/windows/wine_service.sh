#!/usr/bin/env bash
# multiserver.exe as a Windows service under Wine's service control manager, in a Wine prefix of
# this test's own: installed with sc create, its working folder named by the service's registry
# Parameters key; sc start reaches START_PENDING and then RUNNING once the front serves (the
# front answers, the log file and each instance's output file are written); sc stop ends it with
# exit code 0 and leaves no instance running. Then the same executable copied into a folder
# without servers.yml, with no Parameters value: it starts in its own folder, fails there, writes
# the fatal line to multiserver.log there and to the event log, and stops with the
# service-specific exit code 1.
#
#   bash tests/windows/wine_service.sh <Windows build folder>
#
# What the control manager is told is read from Wine's trace of the service calls (Wine's sc
# query shows 1077 as the exit code once a service's process has ended, whatever it reported).
# Every wait is bounded; the prefix's processes are ended on exit; the folders are removed after
# a pass and kept (their paths printed) after a failure.
set -euo pipefail

build=$(cd "${1:?usage: wine_service.sh <Windows build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
supervisor_exe="$build/src/multiserver.exe"
standin_exe="$build/standin/standin.exe"
for file in "$supervisor_exe" "$standin_exe"; do
  [ -f "$file" ] || { echo "wine_service: missing $file (build the Windows targets first)" >&2; exit 2; }
done

export WINEPREFIX="$build/wineprefix-service" WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
service=msup-test-service

started=$(date +%s)
step() { printf '[wine_service %4ss] %s\n' "$(($(date +%s) - started))" "$*"; }
fail() { echo "wine_service: $*" >&2; exit 1; }

dir=$(mktemp -d /tmp/wine-service.XXXXXX)
trace="$dir/wine-trace.log"
passed=false

instance_pids() {
  local entry cwd
  for entry in /proc/[0-9]*; do
    cwd=$(readlink "$entry/cwd" 2>/dev/null) || continue
    case "$cwd" in "$dir"/*/servers/*) echo "${entry#/proc/}" ;; esac
  done
}

cleanup() {
  local status=$?
  WINEDEBUG=-all "$wine" sc stop "$service" >/dev/null 2>&1 || true
  WINEDEBUG=-all "$wine" sc delete "$service" >/dev/null 2>&1 || true
  "$wineserver" -k >/dev/null 2>&1 || true
  for left in $(instance_pids); do kill -KILL "$left" 2>/dev/null || true; done
  if $passed; then
    rm -rf "$dir"
  else
    echo "wine_service: FAILED (status $status); the folder is kept: $dir" >&2
    for log in "$dir"/*/multiserver.log; do
      [ -f "$log" ] && { echo "--- last lines of $log" >&2; tail -n 30 "$log" >&2; }
    done
  fi
}
trap cleanup EXIT

# sc <arguments>: Wine's sc without debug output, carriage returns removed.
sc() { WINEDEBUG=-all "$wine" sc "$@" 2>/dev/null | tr -d '\r'; }
state() { sc query "$service" | awk '/STATE/ {print $4}'; }
# wait_for_state <seconds> <state>; every state seen on the way is printed once.
wait_for_state() {
  local deadline=$(($(date +%s) + $1)) want=$2 now last=""
  while now=$(state) && [ "$now" != "$want" ]; do
    [ "$now" = "$last" ] || step "state $now"
    last=$now
    [ "$(date +%s)" -lt "$deadline" ] || fail "the service is $now, not $want, after $1 s"
    sleep 0.2
  done
  step "state $want"
}
winpath() { echo "Z:${1//\//\\}"; }
install() {
  WINEDEBUG=-all "$wine" sc create "$service" binPath= "$1" start= demand >/dev/null 2>&1 ||
    fail "sc create failed"
}

# The prefix, made when missing; its services inherit this first process's standard error and
# trace the service calls into it.
"$wineserver" -k >/dev/null 2>&1 || true
timeout 20 "$wineserver" -w >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "making the Wine prefix $WINEPREFIX"
  WINEDEBUG=-all "$wine" wineboot --init >/dev/null 2>&1
  timeout 30 "$wineserver" -w >/dev/null 2>&1 || true
fi
WINEDEBUG=+service "$wine" cmd /c exit </dev/null >/dev/null 2>"$trace"
sc delete "$service" >/dev/null || true

# --- A working folder named by the Parameters key; the executable stays in the build folder.
work="$dir/work"
mkdir -p "$work/assetto/system/data"
echo "[surfaces]" >"$work/assetto/system/data/surfaces.ini"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'servers: 2\nlog:\n  instances: true\n' >"$work/servers.yml"
sed -e "s/@PORT@/$port/" -e "s/@SESSION_KEY@/wine-service-session-key-0123456789abcdef/" \
  "$source_dir/scripts/config.template.yml" >"$work/config.yml"
cp "$standin_exe" "$work/racedesk.exe"
# The second instance takes a while to answer, so that the start is seen pending.
mkdir -p "$work/servers/SERVER_01"
printf '{"listen_delay_ms": 4000, "say": "hello from the service"}\n' >"$work/servers/SERVER_01/standin.json"

install "$(winpath "$supervisor_exe")"
WINEDEBUG=-all "$wine" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service\\Parameters" \
  /v WorkingFolder /t REG_SZ /d "$(winpath "$work")" /f >/dev/null 2>&1 || fail "reg add failed"
step "installed $service for $work (front on 127.0.0.1:$port)"
sc start "$service" >/dev/null
wait_for_state 600 RUNNING
grep -qF "Starting HTTP server" "$work/multiserver.log" || fail "RUNNING before the front serves"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/") || true
[ "$code" = 200 ] || fail "the front answered $code"
step "the front answers"
grep -qxF $'hello from the service\r' "$work/servers/SERVER_01/logs/output.log" ||
  grep -qxF "hello from the service" "$work/servers/SERVER_01/logs/output.log" ||
  fail "the instance's output is not in its output.log"
[ -n "$(instance_pids)" ] || fail "no instance runs"

sc stop "$service" >/dev/null
wait_for_state 60 STOPPED
deadline=$(($(date +%s) + 20))
while [ -n "$(instance_pids)" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "instances still run 20 s after the stop"
  sleep 0.2
done
step "no instance left"
grep -qF "^C detected, shutting down cleanly" "$work/multiserver.log" || fail "no shutdown line"
# SetServiceStatus <handle> <type> <state> <controls> <exit code> <specific code> ...
grep -aE 'trace:service:SetServiceStatus [0-9A-F]+ 0x10 0x2 ' "$trace" >/dev/null ||
  fail "START_PENDING was never reported"
grep -aE 'trace:service:SetServiceStatus [0-9A-F]+ 0x10 0x2 0x[0-9a-f]+ 0 0 0x2 ' "$trace" >/dev/null ||
  fail "the start's checkpoint did not rise"
grep -aE 'trace:service:SetServiceStatus [0-9A-F]+ 0x10 0x1 0 0 0 ' "$trace" >/dev/null ||
  fail "SERVICE_STOPPED with exit code 0 was never reported"
step "reported START_PENDING (checkpoints rising), RUNNING, STOPPED with exit code 0"

# --- The executable's own folder, without servers.yml: a fatal start.
alone="$dir/alone"
mkdir -p "$alone"
cp "$supervisor_exe" "$alone/multiserver.exe"
sc delete "$service" >/dev/null
install "$(winpath "$alone/multiserver.exe")"
: >"$trace"
sc start "$service" >/dev/null || true
deadline=$(($(date +%s) + 60))
until grep -qF 'FATAL Could not read servers.yml file' "$alone/multiserver.log" 2>/dev/null; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "no fatal line in the executable's folder"
  sleep 0.2
done
wait_for_state 60 STOPPED
grep -aF 'err:eventlog:ReportEventW' "$trace" | grep -qF 'Could not read servers.yml file' ||
  fail "the fatal line did not reach the event log"
grep -aE 'trace:service:SetServiceStatus [0-9A-F]+ 0x10 0x1 0 0x42a 0x1 ' "$trace" >/dev/null ||
  fail "SERVICE_STOPPED with the service-specific exit code 1 was never reported"
step "a fatal start: in its own folder's log, in the event log, service-specific exit code 1"

passed=true
step "passed"
