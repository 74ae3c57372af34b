#!/usr/bin/env bash
# The rewritten page through the front against the number of instances in its switcher: for each
# count in INSTANCES (default "3 30 100") the supervisor runs that many stand-ins, and wrk fetches
# instance 0's /big (50,940 bytes, with the account menu, so every answer is parsed and rewritten
# with a switcher of every instance) through the front, once with one connection (latency) and
# once with CONNECTIONS (64; throughput). With the health monitor off a page polls every
# instance for its switcher; on (health.interval MONITOR_INTERVAL, default 1s), it polls nothing.
#
# Usage: bash bench/switcher_bench.sh [build folder]   (default build/bench; builds the Release
# targets multiserver and standin there when they are missing)
# Settings: INSTANCES ("3 30 100"), MONITOR ("off on"), MONITOR_INTERVAL (1s), DURATION (10s),
# WARMUP (2s), CONNECTIONS (64), KEEP=1 keeps the temporary folders. Nothing is pinned. Everything listens on loopback only; the supervisor
# and its instances are stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/bench}
counts=${INSTANCES:-3 30 100}
monitors=${MONITOR:-off on}
monitor_interval=${MONITOR_INTERVAL:-1s}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-64}
start_timeout=600  # seconds for the supervisor to start every instance

bash "$root/scripts/install-deps.sh" build bench >/dev/null

build_if_missing "$build" multiserver standin -- src/multiserver standin/standin
build=$(cd "$build" && pwd)

work=""
sup_pid=""

# Stops the supervisor of the current count and its instances, and removes its folder.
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
      echo "switcher_bench: no '$pattern' from the supervisor; its log:" >&2
      tail -n 40 "$work/supervisor.log" >&2
      exit 1
    fi
    sleep 0.2
  done
}

# wrk's requests/s, p50 and p99 (ms) and error count for one row.
measure() {
  local url=$1 conns=$2 out
  wrk -t1 -c"$conns" -d"$warmup" --timeout 30s "$url" >/dev/null
  out=$(wrk -t1 -c"$conns" -d"$duration" --latency --timeout 30s "$url")
  python3 - "$out" <<'END'
import re, sys
text = sys.argv[1]
def ms(label):
    m = re.search(r"^\s*%s%%\s+([\d.]+)(us|ms|s)\b" % label, text, re.M)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(non2xx.group(1)) if non2xx else 0
print(f"{rps:.0f} {ms('50'):.2f} {ms('99'):.2f} {errors}")
END
}

echo "| monitor | instances | connections | req/s | p50 ms | p99 ms | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for monitor in $monitors; do
  for count in $counts; do
    work=$(mktemp -d "${TMPDIR:-/tmp}/switcher-bench.XXXXXX")
    work=$(cd "$work" && pwd -P)
    front_port=$(free_port)
    printf 'servers: %s\nmax_clients_override: []\n' "$count" >"$work/servers.yml"
    if [ "$monitor" = on ]; then printf 'health: {interval: %s}\n' "$monitor_interval" >>"$work/servers.yml"; fi
    sed -e "s/@PORT@/$front_port/" -e "s/@SESSION_KEY@/switcher-bench-session-key-0123456789abcdef/" \
      "$root/scripts/config.template.yml" >"$work/config.yml"
    cp "$build/standin/standin" "$work/racedesk.exe"
    (cd "$work" && exec "$build/src/multiserver") 2>"$work/supervisor.log" &
    sup_pid=$!
    wait_log "Starting HTTP server" "$start_timeout"
    front="http://127.0.0.1:$front_port"
    curl -sf --max-time 60 "$front/big" -o "$work/big.html"
    entries=$(grep -o '/set-server?server=' "$work/big.html" | wc -l)
    if [ "$entries" -ne "$count" ]; then
      echo "switcher_bench: the front's /big carries $entries switcher entries, not $count" >&2
      exit 1
    fi
    for conns in 1 "$connections"; do
      read -r rps p50 p99 errors < <(measure "$front/big" "$conns")
      echo "| $monitor | $count | $conns | $rps | $p50 | $p99 | $errors |"
    done
    stop_run
  done
done
