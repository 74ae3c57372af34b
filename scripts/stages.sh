# shellcheck shell=bash
# Stage timing for the test scripts, sourced by scripts/test.sh, scripts/fuzz.sh and
# scripts/test-windows.sh (with scripts/build-windows.sh).
#
#   stage "release build"   # ends this script's current stage, starts the named one
#   stage_end               # ends the current stage (also done on exit, "failed" when the exit
#                           # status is not 0)
#   stage_table             # prints every stage recorded so far with its wall time
#
# Stages are recorded as "<name>\t<seconds>\t<ok|failed>" lines in the file $MSUP_STAGE_LOG, so that
# a script run by another (fuzz.sh by test.sh) adds its own stages to the caller's table. Without
# MSUP_STAGE_LOG nothing is recorded. The sourcing script runs its exit clean-up through
# stage_on_exit, which keeps the exit status.

stage_name=""
stage_start=""
stage_cleanup=""

stage_end() {
  local status=${1:-0}
  if [ -n "$stage_name" ] && [ -n "${MSUP_STAGE_LOG:-}" ]; then
    local now result=ok
    now=$EPOCHREALTIME
    [ "$status" = 0 ] || result=failed
    printf '%s\t%s\t%s\n' "$stage_name" \
      "$(awk -v a="$stage_start" -v b="$now" 'BEGIN { printf "%.1f", b - a }')" "$result" \
      >>"$MSUP_STAGE_LOG"
  fi
  stage_name=""
}

stage() {
  stage_end 0
  stage_name=$1
  stage_start=$EPOCHREALTIME
  echo "== $1" >&2
}

stage_table() {
  [ -n "${MSUP_STAGE_LOG:-}" ] && [ -s "$MSUP_STAGE_LOG" ] || return 0
  awk -F '\t' '
    BEGIN { printf "\n%-22s %9s  %s\n", "stage", "seconds", "result" }
    { printf "%-22s %9.1f  %s\n", $1, $2, $3; total += $2 }
    END { printf "%-22s %9.1f\n", "total", total }' "$MSUP_STAGE_LOG" >&2
}

# Exit trap: closes the open stage with the exit status, then runs $stage_cleanup.
stage_on_exit() {
  local status=$?
  stage_end "$status"
  if [ -n "$stage_cleanup" ]; then eval "$stage_cleanup"; fi
  return "$status"
}
trap stage_on_exit EXIT
