#!/usr/bin/env bash
# Runs every fuzz target of a CVM_FUZZ build folder: first its kept crashes as a regression check,
# then libFuzzer for a set time, several targets at once.
# Usage: fuzz/run.sh BUILD SECONDS PARALLEL [TARGET...]   (no TARGET: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
parallel=${3:-6}
shift $(( $# < 3 ? $# : 3 ))
mkdir -p "$build/fuzz-logs"

run_one() {
  local build=$1 seconds=$2 bin=$3
  local name target corpus crashes work log
  name=$(basename "$bin")
  target=${name%_fuzz}
  corpus=fuzz/corpus/$target
  crashes=fuzz/crashes/$target
  work=$build/fuzz-work/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$crashes" "$work"
  # Every input that once crashed must pass now.
  if compgen -G "$crashes/*" >/dev/null; then
    if ! "$bin" -runs=0 "$crashes"/* >"$log.replay" 2>&1; then
      echo "$target: a kept crash fails again (see $log.replay)"
      return 1
    fi
  fi
  local status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=131072 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "$corpus" >"$log" 2>&1 || status=$?
  # Inputs that add edges join the kept corpus (hit counts left out, or the corpus grows by the
  # thousand with every run).
  "$bin" -merge=1 -use_counters=0 "$corpus" "$work" >>"$log" 2>&1 || true
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  if [ $status -ne 0 ]; then
    echo "$target: FINDING after $runs runs (cov $cov); the input is in $crashes/, the log in $log"
    return 1
  fi
  echo "$target: $runs runs, cov $cov, no finding"
}
export -f run_one

if [ $# -gt 0 ]; then
  binaries=()
  for t in "$@"; do binaries+=("$build/${t%_fuzz}_fuzz"); done
else
  binaries=("$build"/*_fuzz)
fi
ls "${binaries[@]}" >/dev/null
printf '%s\n' "${binaries[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$0" "$1" "$2"' "$build" "$seconds" {}
