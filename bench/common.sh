# Shell helpers shared by the benchmark scripts (sourced, not run). They read $work, the run's
# temporary folder, where the caller sets it.

# Builds the given targets (Release, without tests) into the build folder $1 unless every one of
# the executables named after "--" is there: build_if_missing FOLDER TARGET... -- EXECUTABLE...
build_if_missing() {
  local build=$1 targets=() missing=0
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local exe
  for exe in "$@"; do [ -x "$build/$exe" ] || missing=1; done
  [ "$missing" = 1 ] || return 0
  echo "== building ${targets[*]} (Release) into $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSUP_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]}"
}

# Stand-ins started in this run that still run inside $work (a reused pid is never touched):
# each records its pid in its folder's starts.log.
live_standins() {
  local log pid
  for log in "$work"/servers/*/starts.log "$work"/servers/*/backend/starts.log; do
    [ -f "$log" ] || continue
    while read -r pid; do
      [ -n "$pid" ] || continue
      case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in "$work"/*) echo "$pid" ;; esac
    done <"$log"
  done
}

# Waits (bounded: $2 tenths of a second) for pid $1 to end.
wait_gone() {
  local pid=$1 tries=$2
  while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null
}

# Sends signal $1 to the child $2 and reaps it, killing it when it has not ended after $3
# tenths of a second.
stop_child() {
  local signal=$1 pid=$2 tries=$3
  kill "-$signal" "$pid" 2>/dev/null
  wait_gone "$pid" "$tries" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Stops the supervisor $1 as Ctrl+C does, killing it after 10 s.
stop_supervisor() { stop_child INT "$1" 100; }

# Kills the stand-ins of this run that outlived their supervisor by 5 s.
stop_standins() {
  local pid tries=50
  while [ -n "$(live_standins)" ] && ((tries-- > 0)); do sleep 0.1; done
  for pid in $(live_standins); do kill -KILL "$pid" 2>/dev/null; done
}

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
