#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (every library instrumented, ASan + UBSan) into
# build/fuzz and runs each one for a bounded time on a copy of its seed corpus, so the repository
# is never modified. Fails when a target crashes, leaks, times out or runs out of memory; the input
# that did it is kept in the reported artifacts folder.
#
#   bash scripts/fuzz.sh                          # every target, FUZZ_SECONDS (20) each
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh cookie # one target for an hour
#   FUZZ_KEEP=1 bash scripts/fuzz.sh              # keep the grown corpora (path printed)
#
# Targets: request answer url cookie healthcheck config.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
targets=("$@")
((${#targets[@]})) || targets=(request answer url cookie healthcheck config)

source scripts/stages.sh
export CCACHE_BASEDIR="$PWD"
build=build/fuzz
stage "fuzz build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DMSUP_FUZZ=ON -DMSUP_BENCH=OFF -DMSUP_WERROR=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d "${TMPDIR:-/tmp}/msup-fuzz.XXXXXX")
if [ -z "${FUZZ_KEEP:-}" ]; then stage_cleanup='rm -rf "$work"'; fi

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
stage "fuzz runs"
failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  artifacts="$work/$target/artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Earlier crash inputs are replayed first (the regression folder may be absent).
  regressions=()
  [ -d fuzz/regressions/"$target" ] && regressions=(fuzz/regressions/"$target")
  echo "== fuzz $target (${seconds}s)"
  # -close_fd_mask=2: the code's own log lines are silenced; libFuzzer's report still shows.
  if "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "${regressions[@]}" >"$work/$target/log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "$work/$target/log" || true
  else
    tail -n 60 "$work/$target/log"
    echo "fuzz $target FAILED; inputs: $(ls "$artifacts")" >&2
    rm -rf "$build/artifacts-$target"
    cp -r "$artifacts" "$build/artifacts-$target"
    echo "copied to $build/artifacts-$target" >&2
    failed+=("$target")
  fi
done
[ -n "${FUZZ_KEEP:-}" ] && echo "corpora kept in $work"

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
