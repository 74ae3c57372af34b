#!/usr/bin/env bash
# Captured instance output under load: the supervisor's CPU time and memory while one stand-in
# instance writes RATE megabytes a second (100-byte lines) to its standard output, side by side
# in one run:
#   captured  log.instances: true, output.log rotating at 10 MiB (keep 5), the supervisor's
#             standard error (with every line tagged "[Server 1] ") to a file, and to /dev/null
#             (as a service's goes nowhere);
#   inherited log.instances off: the instance writes to the supervisor's standard error (the
#             same file) itself, the supervisor does nothing with it.
# For each row: the supervisor's CPU (user + system, from /proc/<pid>/stat) as a share of one
# core over the measured span, the instance's likewise (writing into a pipe, or into the file
# itself), its RSS at the end and its peak RSS (VmHWM), how fast its
# standard error grew (the instance's lines, tagged when captured), the bytes its output.log
# files hold at the end (rotation keeps at most 6 x 10 MiB), and the lines dropped before
# output.log (status.json's output_dropped_lines).
#
# Usage: bash bench/output_bench.sh [build folder]     (default build/bench, built when missing)
# Environment: RATE (50, MB/s), SECONDS_MEASURED (20), WARMUP_SECONDS (3), CPUS (the supervisor's
# and the instance's cores for taskset, default: unpinned), KEEP=1 keeps the temporary folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/bench}
rate=${RATE:-50}
measured=${SECONDS_MEASURED:-20}
warmup=${WARMUP_SECONDS:-3}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

bash "$root/scripts/install-deps.sh" build bench
build_if_missing "$build" multiserver standin -- src/multiserver standin/standin
build=$(cd "$build" && pwd)
ticks=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/output-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
sup_pid=""
cleanup() {
  [ -n "$sup_pid" ] && stop_supervisor "$sup_pid"
  stop_standins
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# cpu_ticks <pid>: user + system time of the process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
bytes_of() { { cat "$@" 2>/dev/null || true; } | wc -c; }

# row <name> <captured: true|false> <standard error: a file name, or /dev/null>
row() {
  local name=$1 captured=$2 stderr_to=$3
  rm -rf "$work/servers" "$work"/*.log
  local port
  port=$(free_port)
  printf 'servers: 1\nlog:\n  file: supervisor-file.log\n  instances: %s\n' "$captured" >"$work/servers.yml"
  sed -e "s/@PORT@/$port/" -e "s/@SESSION_KEY@/output-bench-session-key-0123456789abcdef/" \
    "$root/scripts/config.template.yml" >"$work/config.yml"
  cp "$build/standin/standin" "$work/racedesk.exe"
  mkdir -p "$work/servers/SERVER_00" "$work/assetto/system/data"
  echo "[surfaces]" >"$work/assetto/system/data/surfaces.ini"
  printf '{"write_mb_per_s": %s}\n' "$rate" >"$work/servers/SERVER_00/standin.json"
  [ "$stderr_to" = /dev/null ] || stderr_to="$work/$stderr_to"
  : >"$work/stderr.log"
  # Standard output too: where an instance whose output is not captured writes its lines.
  (cd "$work" && exec "${pin[@]}" "$build/src/multiserver") >"$stderr_to" 2>&1 &
  sup_pid=$!
  local tries=600
  # The supervisor's own lines also go to a log file, where the start is seen whatever
  # standard error is.
  until grep -qF "Starting HTTP server" "$work/supervisor-file.log" 2>/dev/null; do
    kill -0 "$sup_pid" 2>/dev/null && ((tries-- > 0)) || {
      echo "output_bench: the supervisor did not start" >&2
      tail -n 20 "$work/stderr.log" >&2
      exit 1
    }
    sleep 0.1
  done
  sleep "$warmup"
  echo 5 >"/proc/$sup_pid/clear_refs" 2>/dev/null || true  # resets VmHWM
  local files_before stderr_before t0 c0
  files_before=$(bytes_of "$work"/servers/SERVER_00/logs/output.log*)
  stderr_before=$(bytes_of "$work/stderr.log")
  local instance
  instance=$(tail -n 1 "$work/servers/SERVER_00/starts.log")
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$sup_pid")
  i0=$(cpu_ticks "$instance")
  sleep "$measured"
  local c1 t1 i1 rss hwm dropped="n/a"
  c1=$(cpu_ticks "$sup_pid")
  i1=$(cpu_ticks "$instance")
  t1=$(date +%s.%N)
  rss=$(status_kib "$sup_pid" VmRSS)
  hwm=$(status_kib "$sup_pid" VmHWM)
  if [ "$captured" = true ]; then
    dropped=$(curl -s --max-time 5 "http://127.0.0.1:$port/multiserver/status.json" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["instances"][0]["output_dropped_lines"])')
  fi
  local files_after stderr_after
  files_after=$(bytes_of "$work"/servers/SERVER_00/logs/output.log*)
  stderr_after=$(bytes_of "$work/stderr.log")
  stop_supervisor "$sup_pid"
  sup_pid=""
  stop_standins
  python3 - "$name" "$c0" "$c1" "$t0" "$t1" "$ticks" "$rss" "$hwm" "$files_before" "$files_after" \
    "$stderr_before" "$stderr_after" "$dropped" "$i0" "$i1" <<'PY'
import sys
name, c0, c1, t0, t1, ticks, rss, hwm, fb, fa, sb, sa, dropped, i0, i1 = sys.argv[1:]
span = float(t1) - float(t0)
cpu = (int(c1) - int(c0)) / int(ticks) / span * 100
instance_cpu = (int(i1) - int(i0)) / int(ticks) / span * 100
mb = lambda b: f"{b / 1e6 / span:.1f}"
print(f"| {name} | {cpu:.1f} % | {instance_cpu:.1f} % | {int(rss) / 1024:.1f} MiB | {int(hwm) / 1024:.1f} MiB | "
      f"{mb(int(sa) - int(sb))} | {int(fa) / 1e6:.1f} MB | {dropped} |")
PY
}

echo "instance writing $rate MB/s of 100-byte lines; ${measured} s measured after ${warmup} s"
echo
echo "| row | supervisor CPU (one core) | instance CPU | RSS | peak RSS | stderr MB/s | output.log files at the end | dropped lines |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
row "captured, standard error to a file" true stderr.log
row "captured, standard error to /dev/null" true /dev/null
row "inherited, standard error to a file" false stderr.log
