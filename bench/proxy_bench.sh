#!/usr/bin/env bash
# Proxy benchmark: wrk on loopback against
#   (a) a stand-in instance directly,
#   (b) the front (the supervisor running three stand-in instances),
#   (c) nginx as a plain reverse proxy to the same stand-in,
#   (d) nginx with sub_filter inserting a switcher-sized fragment before </body>,
# for a small JSON answer (/api/status.json, passed through) and a ~50 KB HTML page (/big,
# rewritten by the front). Prints requests/s, p50 and p99 with ratios, and the front's peak RSS.
#
# Usage: bash bench/proxy_bench.sh [build folder]     (default build/bench, built when missing)
# Environment: DURATION (10s), WARMUP (2s), THREADS (2), CONNECTIONS (64), KEEP=1 keeps the
# temporary folder. Everything listens on 127.0.0.1 only; every server started here is stopped
# on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}
start_timeout=120  # seconds for the supervisor to start its three instances and log "Starting HTTP server"

bash "$root/scripts/install-deps.sh" build bench
nginx_bin=$(command -v nginx)

if [ ! -x "$build/src/multiserver" ] || [ ! -x "$build/standin/standin" ]; then
  echo "== building multiserver and standin (Release) into $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target multiserver standin
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/proxy-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
sup_pid=""
nginx_pid=""

# Stand-ins started in this run that still run inside $work (a reused pid is never touched).
live_standins() {
  local log pid
  for log in "$work"/servers/*/starts.log; do
    [ -f "$log" ] || continue
    while read -r pid; do
      [ -n "$pid" ] || continue
      case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in "$work"/*) echo "$pid" ;; esac
    done <"$log"
  done
}

# Waits (bounded) for a pid to end.
wait_gone() {
  local pid=$1 tries=$2
  while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null
}

cleanup() {
  set +e
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    wait_gone "$nginx_pid" 50 || kill -KILL "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  if [ -n "$sup_pid" ]; then
    kill -INT "$sup_pid" 2>/dev/null
    wait_gone "$sup_pid" 100 || kill -KILL "$sup_pid" 2>/dev/null
    wait "$sup_pid" 2>/dev/null
  fi
  local pid tries=50
  while [ -n "$(live_standins)" ] && ((tries-- > 0)); do sleep 0.1; done
  for pid in $(live_standins); do kill -KILL "$pid" 2>/dev/null; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls a URL until it answers at all, for at most $2 seconds.
wait_http() {
  local url=$1 tries=$(($2 * 10))
  until curl -s -o /dev/null --max-time 2 "$url"; do
    ((tries-- > 0)) || { echo "proxy_bench: $url does not answer" >&2; return 1; }
    sleep 0.1
  done
}

# --- the supervisor with three stand-in instances -------------------------------------------
front_port=$(free_port)
cat >"$work/servers.yml" <<EOF
servers: 3
max_clients_override: []
EOF
sed -e "s/@PORT@/$front_port/" -e "s/@SESSION_KEY@/proxy-bench-session-key-0123456789abcdef/" \
  "$root/scripts/config.template.yml" >"$work/config.yml"
cp "$build/standin/standin" "$work/racedesk.exe"
chmod 0755 "$work/racedesk.exe"
for k in 0 1 2; do
  mkdir -p "$work/servers/SERVER_0$k"
  drivers=$((3 + k))
  cat >"$work/servers/SERVER_0$k/standin.json" <<EOF
{"health_ok": true, "event": {"in_progress": true, "championship": false, "race_weekend": false, "practice": false, "drivers": $drivers}}
EOF
done

echo "== starting the supervisor in $work" >&2
(cd "$work" && exec "$build/src/multiserver") 2>"$work/supervisor.log" &
sup_pid=$!
tries=$((start_timeout * 10))
until grep -q "Starting HTTP server" "$work/supervisor.log"; do
  if ! kill -0 "$sup_pid" 2>/dev/null || ((tries-- <= 0)); then
    echo "proxy_bench: the supervisor did not start serving; its log:" >&2
    cat "$work/supervisor.log" >&2
    exit 1
  fi
  sleep 0.1
done
front="http://127.0.0.1:$front_port"
wait_http "$front/api/status.json" 20

standin_port=$(sed -n 's/^ *hostname: *["'\'']*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/servers/SERVER_00/config.yml" | head -n1)
[ -n "$standin_port" ] || { echo "proxy_bench: no port in servers/SERVER_00/config.yml" >&2; exit 1; }
direct="http://127.0.0.1:$standin_port"
wait_http "$direct/api/status.json" 20

# --- what the front does to /big, and a fragment of the same size for nginx -----------------
curl -s "$direct/big" -o "$work/big.direct.html"
curl -s "$front/big" -o "$work/big.front.html"
read -r switcher_present fragment_size < <(python3 - "$work/big.front.html" <<'EOF'
import re, sys
page = open(sys.argv[1], encoding="utf-8", errors="replace").read()
size = 0
anchor = page.find('id="navBarMultiServerDropdown"')
present = 1 if anchor >= 0 else 0
if anchor >= 0:
    start = page.rfind("<li", 0, anchor)
    end = page.find("</li>", anchor)
    if start >= 0 and end >= 0:
        size += end + len("</li>") - start
for script in re.findall(r"<script[^>]*>.*?</script>", page, re.S):
    if "replaceState" in script:
        size += len(script.encode())
print(present, size if size else 2048)
EOF
)
fragment="<div class=\"multiserver-bench\">"
fragment+=$(head -c $((fragment_size > 40 ? fragment_size - 37 : 1)) /dev/zero | tr '\0' 'x')
fragment+="</div>"

# --- nginx from a temporary prefix, as the current user -------------------------------------
nginx_plain_port=$(free_port)
nginx_sub_port=$(free_port)
prefix="$work/nginx"
mkdir -p "$prefix/tmp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"  # as root, workers would otherwise drop to nobody
workers=$(nproc)
sed -e "s|@USER_LINE@|$user_line|" -e "s|@WORKERS@|$workers|" -e "s|@PREFIX@|$prefix|g" \
  -e "s|@UPSTREAM_PORT@|$standin_port|" -e "s|@PLAIN_PORT@|$nginx_plain_port|" \
  -e "s|@SUB_PORT@|$nginx_sub_port|" -e "s|@FRAGMENT@|$fragment|" \
  "$root/bench/nginx_proxy.conf.in" >"$prefix/nginx.conf"
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" -t -q
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_plain_port/api/status.json" 20
wait_http "http://127.0.0.1:$nginx_sub_port/api/status.json" 20

# --- measurements -----------------------------------------------------------------------------
results="$work/results.tsv"
: >"$results"
# Runs wrk once to warm up, then once measured; appends "endpoint target rps p50 p99 errors".
measure() {
  local endpoint=$1 target=$2 url=$3 out="$work/wrk.$2.${1//\//_}.txt"
  wrk -t"$threads" -c"$connections" -d"$warmup" --timeout 10s "$url" >/dev/null
  wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s --latency "$url" >"$out"
  python3 - "$endpoint" "$target" "$out" >>"$results" <<'EOF'
import re, sys
endpoint, target, path = sys.argv[1:4]
text = open(path).read()
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s|m)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(non2xx.group(1)) if non2xx else 0
print(f"{endpoint}\t{target}\t{rps:.1f}\t{p50:.3f}\t{p99:.3f}\t{errors}")
EOF
  kill -0 "$sup_pid" 2>/dev/null || { echo "proxy_bench: the supervisor died; its log:" >&2; tail -n 50 "$work/supervisor.log" >&2; exit 1; }
}

idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$sup_pid/status")
hwm_after=()  # the front's VmHWM after its pass-through rows, then after its /big rows
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$threads -c$connections -d$duration (+$warmup warm-up) per row" >&2
for endpoint in /api/status.json /big; do
  echo "== $endpoint" >&2
  measure "$endpoint" direct "$direct$endpoint"
  measure "$endpoint" front "$front$endpoint"
  hwm_after+=("$(awk '/^VmHWM:/ {print $2}' "/proc/$sup_pid/status")")
  measure "$endpoint" nginx "http://127.0.0.1:$nginx_plain_port$endpoint"
  measure "$endpoint" nginx-sub "http://127.0.0.1:$nginx_sub_port$endpoint"
done
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$sup_pid/status")

python3 - "$results" "$idle_rss" "$peak_rss" "$switcher_present" "$fragment_size" \
  "$(wc -c <"$work/big.direct.html")" "$(wc -c <"$work/big.front.html")" "$connections" \
  "${hwm_after[0]}" <<'EOF'
import sys
path, idle_kib, peak_kib, switcher, fragment, big_direct, big_front, connections, json_kib = sys.argv[1:10]
rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
data = {(r[0], r[1]): dict(rps=float(r[2]), p50=float(r[3]), p99=float(r[4]), errors=int(r[5])) for r in rows}
print(f"/big: {big_direct} bytes from the stand-in, {big_front} bytes through the front "
      f"(switcher {'inserted' if switcher == '1' else 'MISSING'}); nginx sub_filter inserts {fragment} bytes")
print()
print("| answer | target | req/s | p50 ms | p99 ms | errors | req/s vs direct | req/s vs nginx | req/s vs nginx sub_filter | p99 vs nginx |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for (endpoint, target), row in data.items():
    direct, nginx, sub = (data[(endpoint, t)] for t in ("direct", "nginx", "nginx-sub"))
    print(f"| {endpoint} | {target} | {row['rps']:.0f} | {row['p50']:.2f} | {row['p99']:.2f} | {row['errors']} | "
          f"{row['rps'] / direct['rps']:.2f}x | {row['rps'] / nginx['rps']:.2f}x | {row['rps'] / sub['rps']:.2f}x | "
          f"{row['p99'] / nginx['p99']:.2f}x |")
print()
front_json, nginx_json = data[("/api/status.json", "front")], data[("/api/status.json", "nginx")]
front_big, sub_big = data[("/big", "front")], data[("/big", "nginx-sub")]
peak_mib = int(peak_kib) / 1024
def verdict(ok):
    return "met" if ok else "MISSED"
print(f"front peak RSS (VmHWM) under {connections} connections: {peak_mib:.1f} MiB (idle before load: "
      f"{int(idle_kib) / 1024:.1f} MiB; after the pass-through rows alone: {int(json_kib) / 1024:.1f} MiB)")
print("targets:")
print(f"  pass-through req/s >= 1.0x nginx: {front_json['rps'] / nginx_json['rps']:.2f}x  {verdict(front_json['rps'] >= nginx_json['rps'])}")
print(f"  pass-through p99 <= 1.5x nginx: {front_json['p99'] / nginx_json['p99']:.2f}x  {verdict(front_json['p99'] <= 1.5 * nginx_json['p99'])}")
print(f"  rewritten page req/s >= 0.25x nginx sub_filter: {front_big['rps'] / sub_big['rps']:.2f}x  {verdict(front_big['rps'] >= 0.25 * sub_big['rps'])}")
print(f"  peak RSS < 32 MiB: {peak_mib:.1f} MiB  {verdict(peak_mib < 32)}")
EOF
