#!/usr/bin/env bash
# Provisioning benchmark: the supervisor binary provisions 1, 10 and 50 instances from a bare
# folder (first start, which also lays out the skeleton game-server folder because no SteamCMD
# is on PATH) and again in the same folder (second start). The time reported is the span
# between the log lines "Creating/Updating server 0 ..." and "Server N-1 setup complete ...",
# i.e. provisioning only: reading the configuration before and starting instances after are
# not counted.
#
# racedesk.exe is a file of RACEDESK_MB MiB (default 16) that cannot be executed, so the
# supervisor stops with a fatal line at the first instance start, right after provisioning;
# no instance process runs.
#
# Usage: bash bench/provision_bench.sh [build folder]   (default build/bench; multiserver is
# built there in Release when missing)
# Environment: COUNTS ("1 10 50"), REPEAT (3, the median is reported), RACEDESK_MB (16),
# KEEP=1 keeps the temporary folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
counts=${COUNTS:-1 10 50}
repeat=${REPEAT:-3}
racedesk_mb=${RACEDESK_MB:-16}
run_timeout=300  # seconds for one supervisor run (50 instances take a few seconds here)

bash "$root/scripts/install-deps.sh" build bench
if [ ! -x "$build/src/multiserver" ]; then
  echo "== building multiserver (Release) into $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target multiserver
fi
supervisor=$(cd "$build/src" && pwd)/multiserver

work=$(mktemp -d "${TMPDIR:-/tmp}/provision-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
cleanup() {
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "kept $work" >&2; fi
}
trap cleanup EXIT

head -c $((racedesk_mb * 1024 * 1024)) /dev/zero >"$work/racedesk.template"

# Lays out a bare working folder for `count` instances.
prepare() {
  local dir=$1 count=$2
  mkdir -p "$dir"
  cp "$work/racedesk.template" "$dir/racedesk.exe"
  printf 'servers: %d\n' "$count" >"$dir/servers.yml"
  sed -e "s/@PORT@/0/" -e "s/@SESSION_KEY@/provision-bench-session-key/" \
    "$root/scripts/config.template.yml" >"$dir/config.yml"
}

# Runs the supervisor once in `dir`; prints the provisioning span in milliseconds.
run_once() {
  local dir=$1 count=$2 log
  log="$dir/supervisor.$RANDOM.log"
  (cd "$dir" && PATH=/usr/bin:/bin timeout --signal=KILL "$run_timeout" "$supervisor") \
    >"$log" 2>&1 || true
  python3 - "$log" "$count" <<'PY'
import datetime, re, sys
path, count = sys.argv[1], int(sys.argv[2])
stamp = lambda line: datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
begin = end = None
for line in open(path, encoding="utf-8", errors="replace"):
    if " Creating/Updating server 0 at: " in line and begin is None:
        begin = stamp(line)
    if re.search(r" Server %d setup complete\. Took " % (count - 1), line):
        end = stamp(line)
if begin is None or end is None:
    sys.exit("provision_bench: provisioning did not complete; log:\n" + open(path).read())
print(round((end - begin).total_seconds() * 1000))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-10s %14s %14s\n' instances "first start" "second start"
declare -A first second
for count in $counts; do
  firsts=() seconds=()
  for ((r = 0; r < repeat; r++)); do
    dir="$work/n$count-r$r"
    prepare "$dir" "$count"
    firsts+=("$(run_once "$dir" "$count")")
    seconds+=("$(run_once "$dir" "$count")")
    rm -rf "$dir"
  done
  first[$count]=$(printf '%s\n' "${firsts[@]}" | median)
  second[$count]=$(printf '%s\n' "${seconds[@]}" | median)
  printf '%-10s %11s ms %11s ms\n' "$count" "${first[$count]}" "${second[$count]}"
done

# Growth per instance between the smallest and the largest count.
set -- $counts
low=$1
for count in $counts; do high=$count; done
if [ "$high" -gt "$low" ]; then
  awk -v f1="${first[$low]}" -v f2="${first[$high]}" -v s1="${second[$low]}" -v s2="${second[$high]}" \
    -v n1="$low" -v n2="$high" 'BEGIN {
      printf "growth per instance (%d to %d): first start %.1f ms, second start %.1f ms\n",
        n1, n2, (f2 - f1) / (n2 - n1), (s2 - s1) / (n2 - n1) }'
fi
