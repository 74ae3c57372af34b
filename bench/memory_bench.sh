#!/usr/bin/env bash
# Memory benchmark of the front: the supervisor's resident memory (RSS) while it passes large
# bodies, with one scripted instance (a small Python HTTP server copied as racedesk.exe) that
# answers the health check and serves bodies of any size:
#   (1) a 200 MiB non-HTML answer read slowly by the client (curl --limit-rate),
#   (2) a 256 MiB request body,
#   (3) three 20 MiB HTML pages (above the size the front rewrites: sent as they came), and the
#       RSS 5 s after the last one,
#   (4) a page of 100,000 nested elements (nested too deep: sent as it came),
#   (5) a 100 MiB HTML page,
#   (6) 16 pages of 3.9 MiB at once (rewritten within the parse budget, or sent as they came
#       when the queue is full),
#   (7) 1,500 connections that each send a request head just under the 32 KiB bound and stop,
#   (8) 20,000 connections that send nothing;
# (7) and (8) from several loopback addresses (127.0.0.x), so that no address passes its share
# of the connections: what the front holds is then bounded by its own limit (from the open-file
# limit) and the deadlines. Each says how many connections the front still held once all were
# open.
# Prints the peak RSS of each step (VmHWM, reset before each step through clear_refs) and the
# RSS at rest.
#
# Usage: bash bench/memory_bench.sh [build folder]     (default build/bench, built when missing)
# Environment: SLOW_RATE (curl rate limit for step 1, default 40M), KEEP=1 keeps the temporary
# folder. Everything listens on 127.0.0.1 only; every process started here is stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/bench}
slow_rate=${SLOW_RATE:-40M}
start_timeout=60

bash "$root/scripts/install-deps.sh" build bench
build_if_missing "$build" multiserver -- src/multiserver
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/memory-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
sup_pid=""

# Instances started in this run that still run inside $work.
live_instances() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$(readlink "$dir/cwd" 2>/dev/null)" in "$work"/servers/*) echo "${dir#/proc/}" ;; esac
  done
}

cleanup() {
  set +e
  if [ -n "$sup_pid" ]; then
    stop_supervisor "$sup_pid"
  fi
  local pid
  for pid in $(live_instances); do kill -KILL "$pid" 2>/dev/null; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

front_port=$(free_port)
cat >"$work/servers.yml" <<EOF
servers: 1
max_clients_override: []
EOF
sed -e "s/@PORT@/$front_port/" -e "s/@SESSION_KEY@/memory-bench-session-key-0123456789abcdef/" \
  "$root/scripts/config.template.yml" >"$work/config.yml"
mkdir -p "$work/assetto/system/data"
echo "[SURFACE_0]" >"$work/assetto/system/data/surfaces.ini"

# The scripted instance: /healthcheck.json, GET /bin/N (N bytes, application/octet-stream),
# GET /html/N (an HTML page of about N bytes with spans to rename), GET /deep/N (a page of N
# nested div elements), POST anything (body read and dropped, "ok" answered).
cat >"$work/racedesk.exe" <<'EOF'
#!/usr/bin/env python3
import json, re, signal, sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
config = open("config.yml").read()
host, port = re.search(r"^\s*hostname:\s*[\"']?([0-9.]+):(\d+)", config, re.M).groups()
HEALTH = json.dumps({"OK": True, "Version": "bench", "IsHosted": False, "OS": "linux/amd64",
                     "NumCPU": 1, "Uptime": "1s", "AssettoIsInstalled": True,
                     "ServerName": "Bench", "ServerID": "bench-0", "EventInProgress": False,
                     "NumConnectedDrivers": 0, "MaxClientsOverride": -1}).encode()
PIECE = 1 << 20
ROW = b'<div class="row"><span data-server-id="bench-0">name</span> some text of a row</div>\n'

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def head(self, ctype, length):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        self.end_headers()
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/healthcheck.json":
            self.head("application/json", len(HEALTH))
            self.wfile.write(HEALTH)
            return
        m = re.fullmatch(r"/bin/(\d+)", path)
        if m:
            n = int(m.group(1))
            self.head("application/octet-stream", n)
            block = b"x" * PIECE
            while n > 0:
                self.wfile.write(block[:min(n, PIECE)])
                n -= min(n, PIECE)
            return
        m = re.fullmatch(r"/html/(\d+)", path)
        if m:
            rows = max(1, int(m.group(1)) // len(ROW))
            start = b"<!DOCTYPE html><html><head><title>page</title></head><body>\n"
            end = b"</body></html>\n"
            self.head("text/html; charset=utf-8", len(start) + rows * len(ROW) + len(end))
            self.wfile.write(start)
            chunk = ROW * 8192
            while rows > 0:
                k = min(rows, 8192)
                self.wfile.write(chunk[:k * len(ROW)])
                rows -= k
            self.wfile.write(end)
            return
        m = re.fullmatch(r"/deep/(\d+)", path)
        if m:
            page = b"<!DOCTYPE html><html><body>" + b"<div>" * int(m.group(1)) + b"x</body></html>"
            self.head("text/html; charset=utf-8", len(page))
            self.wfile.write(page)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        while n > 0:
            got = self.rfile.read(min(n, PIECE))
            if not got:
                break
            n -= len(got)
        self.head("text/plain", 2)
        self.wfile.write(b"ok")

ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
EOF
chmod 0755 "$work/racedesk.exe"

echo "== starting the supervisor in $work" >&2
(cd "$work" && exec "$build/src/multiserver") 2>"$work/supervisor.log" &
sup_pid=$!
tries=$((start_timeout * 10))
until grep -q "Starting HTTP server" "$work/supervisor.log"; do
  if ! kill -0 "$sup_pid" 2>/dev/null || ((tries-- <= 0)); then
    echo "memory_bench: the supervisor did not start serving; its log:" >&2
    cat "$work/supervisor.log" >&2
    exit 1
  fi
  sleep 0.1
done
front="http://127.0.0.1:$front_port"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$sup_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$sup_pid/status"; }
reset_peak() { echo 5 >"/proc/$sup_pid/clear_refs"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '%-52s %10s\n' "step" "RSS MiB"
printf '%-52s %10s\n' "at rest after start" "$(mib "$(rss_kib)")"

reset_peak
curl -sS --max-time 300 --limit-rate "$slow_rate" -o /dev/null -w '' "$front/bin/$((200 << 20))"
printf '%-52s %10s\n' "peak, 200 MiB answer read at $slow_rate/s" "$(mib "$(hwm_kib)")"

head -c $((256 << 20)) /dev/zero >"$work/upload.bin"
reset_peak
curl -sS --max-time 300 -o /dev/null -H "Content-Type: application/octet-stream" \
  --data-binary @"$work/upload.bin" "$front/upload"
printf '%-52s %10s\n' "peak, 256 MiB request body" "$(mib "$(hwm_kib)")"
rm -f "$work/upload.bin"

reset_peak
for i in 1 2 3; do
  curl -sS --max-time 300 -o "$work/page.html" "$front/html/$((20 << 20))"
done
page_bytes=$(stat -c %s "$work/page.html")
peak=$(hwm_kib)
printf '%-52s %10s\n' "peak, three 20 MiB pages (too large to rewrite)" "$(mib "$peak")"
sleep 5
printf '%-52s %10s\n' "5 s after the three pages" "$(mib "$(rss_kib)")"
grep -q 'data-server-id' "$work/page.html" || echo "memory_bench: the page came back without its spans" >&2
echo "20 MiB page: $(mib $((page_bytes / 1024))) MiB"

reset_peak
curl -sS --max-time 300 -o "$work/deep.html" "$front/deep/100000"
printf '%-52s %10s\n' "peak, a page of 100,000 nested divs" "$(mib "$(hwm_kib)")"
grep -q 'replaceState' "$work/deep.html" && echo "memory_bench: the deep page was rewritten" >&2

reset_peak
curl -sS --max-time 300 -o /dev/null "$front/html/$((100 << 20))"
printf '%-52s %10s\n' "peak, a 100 MiB page" "$(mib "$(hwm_kib)")"

reset_peak
pids=()
for i in $(seq 1 16); do
  curl -sS --max-time 300 -o "$work/many.$i.html" "$front/html/$(((39 << 20) / 10))" &
  pids+=($!)
done
wait "${pids[@]}"
rewritten=$(cat "$work"/many.*.html | grep -c replaceState || true)
printf '%-52s %10s\n' "peak, 16 pages of 3.9 MiB at once ($rewritten rewritten)" "$(mib "$(hwm_kib)")"
rm -f "$work"/many.*.html
sleep 5
printf '%-52s %10s\n' "5 s after the last pages" "$(mib "$(rss_kib)")"

# Opens COUNT connections to the front from ADDRESSES loopback addresses (127.0.0.FIRST on),
# each sending HEAD bytes of an unfinished request head; connections the front closes are
# closed here too. Once all are open and 3 s have passed, prints how many the front still holds
# and its peak RSS, then closes them all.
cat >"$work/hold.py" <<'EOF'
import resource, selectors, socket, sys, time
port, count, addresses, first, head_bytes, pid = map(int, sys.argv[1:7])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
head = (b"GET / HTTP/1.1\r\nHost: bench\r\nX-Fill: " + b"a" * head_bytes)[:head_bytes]
sel = selectors.DefaultSelector()
held = set()
def reap():
    for key, _ in sel.select(0):
        sel.unregister(key.fileobj)
        held.discard(key.fileobj)
        key.fileobj.close()
for i in range(count):
    try:
        s = socket.socket()
    except OSError:  # out of descriptors here: the front closes none
        reap()
        continue
    try:
        s.bind(("127.0.0.%d" % (first + i % addresses), 0))
        s.connect(("127.0.0.1", port))
        if head:
            s.sendall(head)
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    held.add(s)
    if i % 500 == 499:
        reap()
deadline = time.time() + 3
while time.time() < deadline:
    reap()
    time.sleep(0.1)
hwm = [l.split()[1] for l in open("/proc/%d/status" % pid) if l.startswith("VmHWM:")][0]
print(len(held), hwm)
for s in held:
    s.close()
EOF

reset_peak
read -r held peak < <(python3 "$work/hold.py" "$front_port" 1500 5 10 $((32 * 1024 - 512)) "$sup_pid")
printf '%-52s %10s\n' "peak, 1,500 stalled heads of 31.5 KiB ($held held)" "$(mib "$peak")"
sleep 5
printf '%-52s %10s\n' "5 s after they closed" "$(mib "$(rss_kib)")"

reset_peak
read -r held peak < <(python3 "$work/hold.py" "$front_port" 20000 50 20 0 "$sup_pid")
printf '%-52s %10s\n' "peak, 20,000 idle connections ($held held)" "$(mib "$peak")"
sleep 5
printf '%-52s %10s\n' "5 s after they closed" "$(mib "$(rss_kib)")"
