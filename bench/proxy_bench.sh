#!/usr/bin/env bash
# Proxy benchmark: wrk on loopback, all rows in one run, for a small JSON answer
# (/api/status.json, the stand-in's 130 bytes, passed through by every proxy) and a ~50 KB HTML
# page (/big, which carries the account menu, so the front rewrites it with the switcher of three
# instances):
#   direct     the instance's own address (the backend alone),
#   nginx      nginx as a plain reverse proxy to that address,
#   nginx-sub  the same with sub_filter inserting a switcher-sized fragment before </body>,
#   front      the supervisor running three instances (the requests go to instance 0).
# Prints requests/s, p50 and p99 with ratios, what each answer cost the proxy (CPU time, system
# calls, context switches and preemptions, counted with perf stat on the proxy's processes during
# the measured run), and the front's peak RSS.
#
# Backends (BACKEND):
#   nginx    (default) nginx listens on each instance's address (the one the front forwards to and
#            health-checks) and answers /healthcheck.json, /api/status.json and /big from files
#            holding the stand-in's exact answers, so the proxy in front is what is measured. The
#            stand-ins still run as the supervisor's instances (started through a small
#            racedesk.exe wrapper on 127.0.0.2 with the same port) and answer every other path
#            through nginx.
#   standin  the stand-ins answer on their addresses themselves.
# wrk runs on CPU WRK_CPU (0); the front with its instances, nginx (one worker per nginx) and the
# backend run on CPU SERVER_CPU (1); PIN=0 runs everything unpinned.
#
# Usage: bash bench/proxy_bench.sh [build folder]     (default build/bench, built when missing)
# Environment: BACKEND (nginx), DURATION (10s), WARMUP (2s), THREADS (1 pinned, 2 unpinned),
# CONNECTIONS (64), PIN (1), WRK_CPU (0), SERVER_CPU (1), LOG_INSTANCES=1 (the instances' output
# captured), TLS=1 (the front and both nginx proxies serve HTTPS with one self-signed certificate;
# the backends stay plain HTTP), KEEP=1 keeps the temporary folder.
# Everything listens on loopback only; every process started here is stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/bench}
backend=${BACKEND:-nginx}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-64}
pin=${PIN:-1}
wrk_cpu=${WRK_CPU:-0}
server_cpu=${SERVER_CPU:-1}
start_timeout=120  # seconds for the supervisor to start its three instances and log "Starting HTTP server"
tls=${TLS:-0}
scheme=http
[ "$tls" = 1 ] && scheme=https

case "$backend" in
  nginx | standin) ;;
  *) echo "proxy_bench: BACKEND must be nginx or standin, not '$backend'" >&2; exit 2 ;;
esac

bash "$root/scripts/install-deps.sh" build bench
nginx_bin=$(command -v nginx)

# Commands that start a process on the proxies' CPU and on wrk's CPU.
on_server_cpu=()
on_wrk_cpu=()
if [ "$pin" = 1 ]; then
  if ! taskset -c "$server_cpu" true || ! taskset -c "$wrk_cpu" true || [ "$server_cpu" = "$wrk_cpu" ]; then
    echo "proxy_bench: cannot pin to CPUs $wrk_cpu and $server_cpu (PIN=0 runs unpinned)" >&2
    exit 2
  fi
  on_server_cpu=(taskset -c "$server_cpu")
  on_wrk_cpu=(taskset -c "$wrk_cpu")
  threads=${THREADS:-1}
  workers=1
else
  threads=${THREADS:-2}
  workers=$(nproc)
fi

build_if_missing "$build" multiserver standin -- src/multiserver standin/standin
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/proxy-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
sup_pid=""
nginx_pid=""
backend_pid=""

# Ends one nginx started here: graceful shutdown, then a kill after 5 s.
stop_nginx() { stop_child QUIT "$1" 50; }

cleanup() {
  set +e
  [ -n "$nginx_pid" ] && stop_nginx "$nginx_pid"
  if [ -n "$sup_pid" ]; then
    stop_supervisor "$sup_pid"
  fi
  [ -n "$backend_pid" ] && stop_nginx "$backend_pid"
  stop_standins
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls a URL until it answers at all, for at most $2 seconds.
wait_http() {
  local url=$1 tries=$(($2 * 10))
  until curl -sk -o /dev/null --max-time 2 "$url"; do
    ((tries-- > 0)) || { echo "proxy_bench: $url does not answer" >&2; return 1; }
    sleep 0.1
  done
}

# Waits (bounded) for a line matching $1 in the supervisor's log while the supervisor runs.
wait_log() {
  local pattern=$1 tries=$(($2 * 10))
  until grep -q "$pattern" "$work/supervisor.log"; do
    if ! kill -0 "$sup_pid" 2>/dev/null || ((tries-- <= 0)); then
      echo "proxy_bench: no '$pattern' from the supervisor; its log:" >&2
      cat "$work/supervisor.log" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# The instance's port on 127.0.0.1, from the config.yml provisioning wrote in its folder.
instance_port() {
  local port
  port=$(sed -n 's/^ *hostname: *["'\'']*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/servers/SERVER_0$1/config.yml" | head -n1)
  [ -n "$port" ] || { echo "proxy_bench: no port in servers/SERVER_0$1/config.yml" >&2; return 1; }
  echo "$port"
}

# Starts an nginx in the foreground on the proxies' CPU, keeps its pid in the variable named $1
# (so that cleanup stops it whatever happens next) and waits (bounded) until each URL after the
# prefix answers at all.
start_nginx() {
  local pid_variable=$1 prefix=$2 url
  shift 2
  "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" -t -q
  "${on_server_cpu[@]}" "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  printf -v "$pid_variable" %s "$!"
  for url in "$@"; do
    if ! wait_http "$url" 20; then
      echo "proxy_bench: nginx in $prefix does not answer; its error log:" >&2
      cat "$prefix/error.log" >&2
      exit 1
    fi
  done
}

# The user line of the nginx configurations: run as root, nginx workers would otherwise drop to
# nobody and could not read the files here.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"

# --- the supervisor with three instances ------------------------------------------------------
front_port=$(free_port)
cat >"$work/servers.yml" <<END
servers: 3
max_clients_override: []
END
# LOG_INSTANCES=1: the instances' output captured (servers.yml log.instances).
if [ "${LOG_INSTANCES:-0}" = 1 ]; then printf 'log:\n  instances: true\n' >>"$work/servers.yml"; fi
sed -e "s/@PORT@/$front_port/" -e "s/@SESSION_KEY@/proxy-bench-session-key-0123456789abcdef/" \
  "$root/scripts/config.template.yml" >"$work/config.yml"
if [ "$tls" = 1 ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
    -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
  python3 - "$work/config.yml" "$work/tls.crt" "$work/tls.key" <<'END'
import sys
path, cert, key = sys.argv[1:4]
text = open(path).read()
old = '  tls:\n    enabled: false\n    cert_path: ""\n    key_path: ""\n'
assert old in text, "config.template.yml has no tls section to turn on"
text = text.replace(old, f'  tls:\n    enabled: true\n    cert_path: "{cert}"\n    key_path: "{key}"\n')
open(path, "w").write(text)
END
fi
if [ "$backend" = standin ]; then
  cp "$build/standin/standin" "$work/racedesk.exe"
else
  # The instance program: the stand-in, run from ./backend where its config.yml names 127.0.0.2
  # and the instance's port, so that nginx answers on the instance's address on 127.0.0.1.
  cp "$build/standin/standin" "$work/standin"
  sed "s|@STANDIN@|$work/standin|" >"$work/racedesk.exe" <<'END'
#!/bin/sh
set -eu
port=$(sed -n 's/^ *hostname: *["'\'']*127\.0\.0\.1:\([0-9]*\).*/\1/p' config.yml | head -n 1)
[ -n "$port" ] || { echo "racedesk.exe: no port in config.yml" >&2; exit 1; }
mkdir -p backend
printf 'http:\n  hostname: 127.0.0.2:%s\n' "$port" >backend/config.yml
for name in standin.json store.json assetto; do
  if [ -e "$name" ]; then ln -sfn "../$name" "backend/$name"; fi
done
cd backend
exec "@STANDIN@"
END
fi
chmod 0755 "$work/racedesk.exe"
for k in 0 1 2; do
  mkdir -p "$work/servers/SERVER_0$k"
  drivers=$((3 + k))
  cat >"$work/servers/SERVER_0$k/standin.json" <<END
{"health_ok": true, "event": {"in_progress": true, "championship": false, "race_weekend": false, "practice": false, "drivers": $drivers}}
END
done

echo "== starting the supervisor in $work (backend: $backend)" >&2
(cd "$work" && exec "${on_server_cpu[@]}" "$build/src/multiserver") 2>"$work/supervisor.log" &
sup_pid=$!
# Every instance's config.yml is written before the first instance starts.
wait_log "Server 2 setup complete" 60
ports=()
for k in 0 1 2; do ports+=("$(instance_port "$k")"); done

if [ "$backend" = nginx ]; then
  prefix="$work/nginx-backend"
  mkdir -p "$prefix/tmp" "$prefix/instances"
  sed -e "s|@USER_LINE@|$user_line|" -e "s|@PREFIX@|$prefix|g" \
    "$root/bench/nginx_backend.conf.in" >"$prefix/nginx.conf"
  for k in 0 1 2; do
    mkdir -p "$prefix/files/$k"
    sed -e "s|@PORT@|${ports[k]}|g" -e "s|@ROOT@|$prefix/files/$k|" \
      "$root/bench/nginx_backend_instance.conf.in" >"$prefix/instances/$k.conf"
  done
  start_nginx backend_pid "$prefix" "http://127.0.0.1:${ports[0]}/" "http://127.0.0.1:${ports[1]}/" "http://127.0.0.1:${ports[2]}/"
fi

wait_log "Starting HTTP server" "$start_timeout"
front="$scheme://127.0.0.1:$front_port"
direct="http://127.0.0.1:${ports[0]}"
wait_http "$front/api/status.json" 20
wait_http "$direct/api/status.json" 20

if [ "$backend" = nginx ]; then
  # From now on nginx answers the measured paths and the health checks itself, with the bytes
  # each stand-in gave.
  for k in 0 1 2; do
    files="$prefix/files/$k"
    for pair in healthcheck.json:/healthcheck.json status.json:/api/status.json big.html:/big; do
      curl -sf --max-time 10 "http://127.0.0.2:${ports[k]}${pair#*:}" -o "$files/${pair%%:*}.part"
      mv "$files/${pair%%:*}.part" "$files/${pair%%:*}"
    done
  done
  for pair in status.json:/api/status.json big.html:/big; do
    curl -sf --max-time 10 -D "$work/headers.txt" "$direct${pair#*:}" -o "$work/answer.txt"
    if ! grep -qi '^server: nginx' "$work/headers.txt" || ! cmp -s "$work/answer.txt" "$prefix/files/0/${pair%%:*}"; then
      echo "proxy_bench: nginx does not serve ${pair#*:} from its file" >&2
      exit 1
    fi
  done
fi

# --- what the front does to /big, and a fragment of the same size for nginx -----------------
curl -sf --max-time 10 "$direct/api/status.json" -o "$work/status.direct.json"
curl -sf --max-time 10 "$direct/big" -o "$work/big.direct.html"
curl -sfk --max-time 10 "$front/big" -o "$work/big.front.html"
read -r switcher_entries fragment_size < <(python3 - "$work/big.front.html" <<'END'
import re, sys
page = open(sys.argv[1], encoding="utf-8", errors="replace").read()
size = 0
entries = 0
anchor = page.find('id="navBarMultiServerDropdown"')
if anchor >= 0:
    start = page.rfind("<li", 0, anchor)
    end = page.find("</li>", anchor)
    if start >= 0 and end >= 0:
        size += end + len("</li>") - start
        entries = page.count("/set-server", start, end)
for script in re.findall(r"<script[^>]*>.*?</script>", page, re.S):
    if "replaceState" in script:
        size += len(script.encode())
print(entries, size if size else 2048)
END
)
if [ "${switcher_entries:-0}" -lt 3 ]; then
  echo "proxy_bench: the front's /big carries no switcher of three instances ($switcher_entries entries)" >&2
  exit 1
fi
fragment="<div class=\"multiserver-bench\">"
fragment+=$(head -c $((fragment_size > 40 ? fragment_size - 37 : 1)) /dev/zero | tr '\0' 'x')
fragment+="</div>"

# --- nginx as the reference proxy, from a temporary prefix, as the current user --------------
nginx_plain_port=$(free_port)
nginx_sub_port=$(free_port)
prefix="$work/nginx"
mkdir -p "$prefix/tmp"
listen_tls=""
[ "$tls" = 1 ] && listen_tls="ssl; ssl_certificate $work/tls.crt; ssl_certificate_key $work/tls.key"
sed -e "s|@USER_LINE@|$user_line|" -e "s|@WORKERS@|$workers|" -e "s|@PREFIX@|$prefix|g" \
  -e "s|@UPSTREAM_PORT@|${ports[0]}|" -e "s|@PLAIN_PORT@|$nginx_plain_port|" \
  -e "s|@SUB_PORT@|$nginx_sub_port|" -e "s|@FRAGMENT@|$fragment|" -e "s|@TLS@|$listen_tls|" \
  "$root/bench/nginx_proxy.conf.in" >"$prefix/nginx.conf"
start_nginx nginx_pid "$prefix" "$scheme://127.0.0.1:$nginx_plain_port/api/status.json" "$scheme://127.0.0.1:$nginx_sub_port/api/status.json"

# --- measurements -----------------------------------------------------------------------------
results="$work/results.tsv"
: >"$results"
# The /proc/stat lines of wrk's CPU and of the servers' CPU (the whole machine twice when
# unpinned), to tell how busy each was during a row: a client-bound row shows wrk's CPU full.
cpu_lines() {
  if [ "$pin" = 1 ]; then
    grep "^cpu$wrk_cpu " /proc/stat
    grep "^cpu$server_cpu " /proc/stat
  else
    grep "^cpu " /proc/stat
    grep "^cpu " /proc/stat
  fi
}

# The preemptions so far of every thread of the processes $@ (involuntary context switches).
preemptions() {
  local pid total=0 n
  for pid in "$@"; do
    for n in $(awk '/^nonvoluntary_ctxt_switches:/ {print $2}' /proc/"$pid"/task/*/status 2>/dev/null); do
      total=$((total + n))
    done
  done
  echo "$total"
}

# Runs wrk once to warm up, then once measured while perf stat counts the CPU time, system calls
# and context switches of the processes $4 (comma-separated pids: the proxy measured, or the
# backend for the direct row); appends "endpoint target rps p50 p99 errors wrk-CPU-busy
# servers-CPU-busy requests cpu-ms syscalls switches preemptions".
measure() {
  local endpoint=$1 target=$2 url=$3 pids=$4 out="$work/wrk.$2.${1//\//_}.txt" perf_pid before after
  "${on_wrk_cpu[@]}" wrk -t"$threads" -c"$connections" -d"$warmup" --timeout 10s "$url" >/dev/null
  cpu_lines >"$out.cpu"
  perf stat -x, -e task-clock,raw_syscalls:sys_enter,context-switches -p "$pids" -o "$out.perf" &
  perf_pid=$!
  before=$(preemptions ${pids//,/ })
  "${on_wrk_cpu[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s --latency "$url" >"$out"
  after=$(preemptions ${pids//,/ })
  kill -INT "$perf_pid" 2>/dev/null
  wait "$perf_pid" 2>/dev/null || true
  cpu_lines >>"$out.cpu"
  python3 - "$endpoint" "$target" "$out" "$((after - before))" >>"$results" <<'END'
import re, sys
endpoint, target, path, preempted = sys.argv[1:5]
text = open(path).read()
# before (wrk's CPU, servers' CPU), then after; busy = not idle and not waiting for I/O
cpu = [[int(n) for n in line.split()[1:]] for line in open(path + ".cpu")]
def busy(before, after):
    delta = [a - b for a, b in zip(after, before)]
    total = sum(delta[:8])  # guest time is already counted in user time
    return 100.0 * (total - delta[3] - delta[4]) / total if total else 0.0
wrk_busy, servers_busy = busy(cpu[0], cpu[2]), busy(cpu[1], cpu[3])
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s|m)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(non2xx.group(1)) if non2xx else 0
requests = int(re.search(r"(\d+) requests in", text).group(1))
counts = {}
for line in open(path + ".perf"):
    fields = line.strip().split(",")
    if len(fields) >= 3 and fields[0] and not line.startswith("#"):
        try:
            counts[fields[2]] = float(fields[0])
        except ValueError:
            pass
print(f"{endpoint}\t{target}\t{rps:.1f}\t{p50:.3f}\t{p99:.3f}\t{errors}\t{wrk_busy:.0f}\t{servers_busy:.0f}"
      f"\t{requests}\t{counts.get('task-clock', 0):.1f}\t{counts.get('raw_syscalls:sys_enter', 0):.0f}"
      f"\t{counts.get('context-switches', 0):.0f}\t{preempted}")
END
  kill -0 "$sup_pid" 2>/dev/null || { echo "proxy_bench: the supervisor died; its log:" >&2; tail -n 50 "$work/supervisor.log" >&2; exit 1; }
}

idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$sup_pid/status")
hwm_after_json=""
pinning="unpinned"
[ "$pin" = 1 ] && pinning="wrk on CPU $wrk_cpu, proxies and backend on CPU $server_cpu"
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg); $pinning; wrk -t$threads -c$connections -d$duration (+$warmup warm-up) per row" >&2
# The workers of each nginx (its master only waits), and the backend's answerer.
nginx_workers=$(pgrep -d, -P "$nginx_pid")
if [ "$backend" = nginx ]; then
  backend_pids=$(pgrep -d, -P "$backend_pid")
else
  backend_pids=$(live_standins | head -n 1)
fi
for endpoint in /api/status.json /big; do
  echo "== $endpoint" >&2
  measure "$endpoint" direct "$direct$endpoint" "$backend_pids"
  measure "$endpoint" nginx "$scheme://127.0.0.1:$nginx_plain_port$endpoint" "$nginx_workers"
  measure "$endpoint" nginx-sub "$scheme://127.0.0.1:$nginx_sub_port$endpoint" "$nginx_workers"
  measure "$endpoint" front "$front$endpoint" "$sup_pid"
  [ -n "$hwm_after_json" ] || hwm_after_json=$(awk '/^VmHWM:/ {print $2}' "/proc/$sup_pid/status")
done
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$sup_pid/status")
front_threads=$(find "/proc/$sup_pid/task" -mindepth 1 -maxdepth 1 | wc -l)

python3 - "$results" "$backend" "$pinning" "$idle_rss" "$peak_rss" "$hwm_after_json" "$connections" \
  "$front_threads" "$switcher_entries" "$fragment_size" "$(wc -c <"$work/status.direct.json")" \
  "$(wc -c <"$work/big.direct.html")" "$(wc -c <"$work/big.front.html")" "$scheme" <<'END'
import sys
(path, backend, pinning, idle_kib, peak_kib, json_kib, connections, threads, entries, fragment,
 status_bytes, big_direct, big_front, scheme) = sys.argv[1:15]
rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
data = {(r[0], r[1]): dict(rps=float(r[2]), p50=float(r[3]), p99=float(r[4]), errors=int(r[5]),
                           wrk_busy=r[6], servers_busy=r[7], requests=max(int(r[8]), 1),
                           cpu_ms=float(r[9]), syscalls=float(r[10]), switches=float(r[11]),
                           preempted=float(r[12])) for r in rows}
print(f"backend: {backend}; {pinning}{'; HTTPS to the proxies' if scheme == 'https' else ''}")
print(f"/api/status.json: {status_bytes} bytes; /big: {big_direct} bytes from the backend, {big_front} bytes "
      f"through the front (switcher of {entries} instances); nginx sub_filter inserts {fragment} bytes")
print()
print("| answer | target | req/s | p50 ms | p99 ms | errors | req/s vs direct | req/s vs nginx | req/s vs nginx-sub "
      "| p99 vs nginx | wrk CPU busy % | servers CPU busy % | CPU µs per answer | system calls per answer "
      "| switches per answer | preemptions per answer |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (endpoint, target), row in data.items():
    direct, nginx, sub = (data[(endpoint, t)] for t in ("direct", "nginx", "nginx-sub"))
    label = f"{backend} direct" if target == "direct" else target
    print(f"| {endpoint} | {label} | {row['rps']:.0f} | {row['p50']:.2f} | {row['p99']:.2f} | {row['errors']} | "
          f"{row['rps'] / direct['rps']:.2f}x | {row['rps'] / nginx['rps']:.2f}x | {row['rps'] / sub['rps']:.2f}x | "
          f"{row['p99'] / nginx['p99']:.2f}x | {row['wrk_busy']} | {row['servers_busy']} | "
          f"{1000 * row['cpu_ms'] / row['requests']:.1f} | {row['syscalls'] / row['requests']:.2f} | "
          f"{row['switches'] / row['requests']:.2f} | {row['preempted'] / row['requests']:.2f} |")
print()
front_json, nginx_json = data[("/api/status.json", "front")], data[("/api/status.json", "nginx")]
front_big, sub_big = data[("/big", "front")], data[("/big", "nginx-sub")]
peak_mib = int(peak_kib) / 1024
def verdict(ok):
    return "met" if ok else "MISSED"
page = front_big["rps"] / sub_big["rps"]
print(f"front: {threads} threads; peak RSS (VmHWM) under {connections} connections: {peak_mib:.1f} MiB "
      f"(idle before load: {int(idle_kib) / 1024:.1f} MiB; after the JSON rows: {int(json_kib) / 1024:.1f} MiB)")
json_calls = front_json["syscalls"] / front_json["requests"]
print("targets:")
print(f"  JSON req/s >= 1.0x nginx: {front_json['rps'] / nginx_json['rps']:.2f}x  {verdict(front_json['rps'] >= nginx_json['rps'])}")
print(f"  JSON p99 <= 1.5x nginx: {front_json['p99'] / nginx_json['p99']:.2f}x  {verdict(front_json['p99'] <= 1.5 * nginx_json['p99'])}")
print(f"  JSON system calls per answer <= 6: {json_calls:.2f}  {verdict(json_calls <= 6)}")
print(f"  page req/s >= 0.12x nginx-sub: {page:.3f}x  {verdict(page >= 0.12)}")
print(f"  peak RSS <= 32 MiB: {peak_mib:.1f} MiB  {verdict(peak_mib <= 32)}")
END
