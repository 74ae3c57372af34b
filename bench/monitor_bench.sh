#!/usr/bin/env bash
# What the health monitor costs the supervisor: with INSTANCES stand-ins (default 100) and no
# browser at all, the supervisor's own CPU time (user + system, from /proc) over WINDOW seconds
# (default 30), once with the monitor off and once with health.interval INTERVAL (default 1s).
# Before it measures, each run checks that the monitor polled every instance within the last two
# intervals (status.json).
#
# Usage: bash bench/monitor_bench.sh [build folder]   (default build/bench; builds the Release
# targets multiserver and standin there when they are missing)
# Settings: INSTANCES (100), INTERVAL (1s), WINDOW (30), SETTLE (5: seconds after start-up
# before measuring), KEEP=1 keeps the temporary folders. Nothing is pinned. Everything listens on
# loopback only; the supervisor and its instances are stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/bench}
count=${INSTANCES:-100}
interval=${INTERVAL:-1s}
window=${WINDOW:-30}
settle=${SETTLE:-5}
start_timeout=600

bash "$root/scripts/install-deps.sh" build bench >/dev/null

build_if_missing "$build" multiserver standin -- src/multiserver standin/standin
build=$(cd "$build" && pwd)

work=""
sup_pid=""

stop_run() {
  set +e
  if [ -n "$sup_pid" ]; then
    stop_supervisor "$sup_pid"
    sup_pid=""
  fi
  if [ -n "$work" ]; then
    stop_standins
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
    work=""
  fi
  set -e
}
trap stop_run EXIT
trap 'exit 130' INT TERM

wait_log() {
  local pattern=$1 tries=$(($2 * 10))
  until grep -q "$pattern" "$work/supervisor.log"; do
    if ! kill -0 "$sup_pid" 2>/dev/null || ((tries-- <= 0)); then
      echo "monitor_bench: no '$pattern' from the supervisor; its log:" >&2
      tail -n 40 "$work/supervisor.log" >&2
      exit 1
    fi
    sleep 0.2
  done
}

# The supervisor's CPU time so far, in clock ticks (utime + stime of /proc/PID/stat).
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$sup_pid/stat"
}

hz=$(getconf CLK_TCK)
echo "| monitor | instances | interval | supervisor CPU, % of one core |"
echo "|---|---:|---:|---:|"
for monitor in off on; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-bench.XXXXXX")
  work=$(cd "$work" && pwd -P)
  front_port=$(free_port)
  printf 'servers: %s\n' "$count" >"$work/servers.yml"
  if [ "$monitor" = on ]; then printf 'health: {interval: %s}\n' "$interval" >>"$work/servers.yml"; fi
  sed -e "s/@PORT@/$front_port/" -e "s/@SESSION_KEY@/monitor-bench-session-key-0123456789abcdef/" \
    "$root/scripts/config.template.yml" >"$work/config.yml"
  cp "$build/standin/standin" "$work/racedesk.exe"
  (cd "$work" && exec "$build/src/multiserver") 2>"$work/supervisor.log" &
  sup_pid=$!
  wait_log "Starting HTTP server" "$start_timeout"
  sleep "$settle"
  if [ "$monitor" = on ]; then
    # Every instance polled within the last two intervals: the monitor runs as it should.
    curl -sf --max-time 20 "http://127.0.0.1:$front_port/multiserver/status.json" |
      python3 -c '
import json, sys
limit = float(sys.argv[1])
stale = [i["number"] for i in json.load(sys.stdin)["instances"]
         if not i["last_health_poll"] or i["last_health_poll"]["seconds_ago"] > limit]
if stale:
    sys.exit("monitor_bench: instances not polled lately: %s" % stale)
' "$(python3 -c "import re,sys; t=sys.argv[1]; m=re.fullmatch(r'([\d.]+)(ms|s|m)', t); print(2 * float(m.group(1)) * {'ms': 0.001, 's': 1, 'm': 60}[m.group(2)] + 1)" "$interval")"
  fi
  before=$(cpu_ticks)
  sleep "$window"
  after=$(cpu_ticks)
  percent=$(awk -v d=$((after - before)) -v hz="$hz" -v w="$window" 'BEGIN { printf "%.2f", 100 * d / hz / w }')
  shown_interval=$([ "$monitor" = on ] && echo "$interval" || echo "-")
  echo "| $monitor | $count | $shown_interval | $percent |"
  stop_run
done
