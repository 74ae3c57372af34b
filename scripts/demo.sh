#!/usr/bin/env bash
# Builds the supervisor and the stand-in instance program, lays out a demo working folder with
# three instances in different states, and runs the supervisor there.
#
#   bash scripts/demo.sh              # front on http://127.0.0.1:8080/
#   DEMO_PORT=9090 bash scripts/demo.sh
#
# The folder demo/ is kept between runs (instance stores, names and ports survive); its
# servers.yml, config.yml, racedesk.exe and the stand-ins' control and result files are
# rewritten every time.
set -euo pipefail
cd "$(dirname "$0")/.."

port="${DEMO_PORT:-8080}"

bash scripts/install-deps.sh build

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_TESTS=OFF -DMSUP_BENCH=OFF
cmake --build build/release -j "${JOBS:-$(nproc)}" --target multiserver standin

mkdir -p demo
cd demo

cat > servers.yml <<'EOF'
# How many instances the supervisor runs, and a client limit for the first one.
servers: 3
max_clients_override: [12]
EOF

# The shipped placeholder key: the supervisor replaces it with a random key on start.
sed -e "s/@PORT@/${port}/" -e "s/@SESSION_KEY@/YQPARI_RR_MP_UFTSMJWGV/" \
  ../scripts/config.template.yml >config.yml

cp ../build/release/standin/standin racedesk.exe

# Fixed server identifiers, so that results can name the instance that recorded them.
ids=(3f6b2a10-7c1d-4e2a-9b5f-0a1c2d3e4f01 3f6b2a10-7c1d-4e2a-9b5f-0a1c2d3e4f02
     3f6b2a10-7c1d-4e2a-9b5f-0a1c2d3e4f03)

# result <instance> <file> <type> <track> <recorded-by id> <drivers...>
result() {
  local dir="servers/SERVER_0$1/assetto/results" file="$2" type="$3" track="$4" by="$5"
  shift 5
  local rows="" position=0 driver
  for driver in "$@"; do
    position=$((position + 1))
    rows+="${rows:+,}{\"DriverName\":\"${driver}\",\"CarModel\":\"ks_mazda_mx5_cup\",\"BestLap\":\"1:4${position}.${position}21\",\"TotalTime\":\"2${position}:0${position}.512\"}"
  done
  mkdir -p "$dir"
  printf '{"Type":"%s","TrackName":"%s","ServerID":"%s","Result":[%s]}\n' \
    "$type" "$track" "$by" "$rows" >"$dir/$file"
}

for i in 0 1 2; do
  mkdir -p "servers/SERVER_0$i/assetto/results"
  echo "${ids[$i]}" >"servers/SERVER_0$i/standin_server_id"
done

# Instance 0: an event in progress with 5 drivers.
cat > servers/SERVER_00/standin.json <<'EOF'
{"event": {"in_progress": true, "championship": false, "race_weekend": false, "practice": false, "drivers": 5}}
EOF
# Instance 1: offline.
cat > servers/SERVER_01/standin.json <<'EOF'
{"event": {"in_progress": false}}
EOF
# Instance 2: a championship practice with 3 drivers.
cat > servers/SERVER_02/standin.json <<'EOF'
{"event": {"in_progress": true, "championship": true, "race_weekend": false, "practice": true, "drivers": 3}}
EOF

result 0 2021_2_14_QUALIFY.json QUALIFY ks_vallelunga "${ids[0]}" "Ann Berg" "Tom Reyes" "Ivo Lenz"
result 0 2021_2_14_RACE.json RACE ks_vallelunga "${ids[0]}" "Tom Reyes" "Ann Berg" "Ivo Lenz"
result 1 2021_2_21_PRACTICE.json PRACTICE ks_brands_hatch "${ids[1]}" "Mia Kowal" "Joe Park"
# Recorded by instance 0 and imported into instance 1: its page names instance 0.
result 1 2021_2_28_RACE.json RACE ks_silverstone "${ids[0]}" "Joe Park" "Mia Kowal" "Ann Berg"
result 2 2021_3_1_QUALIFY.json QUALIFY monza "${ids[2]}" "Lea Roth" "Sam Odum" "Kai Moss"
# Held only by instance 2: following its link from another instance moves the browser there.
result 2 2021_3_1_RACE.json RACE monza "${ids[2]}" "Sam Odum" "Lea Roth" "Kai Moss"

echo "Open http://127.0.0.1:${port}/ in a browser (Ctrl+C stops everything)"
echo "Status page: http://127.0.0.1:${port}/multiserver/ (also /multiserver/status.json and /multiserver/metrics)"
exec ../build/release/src/multiserver
