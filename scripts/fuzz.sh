#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz preset, clang) and runs each one for
# a given time: scripts/fuzz.sh [SECONDS] (default: NV_FUZZ_SECONDS or 60).
# Each harness keeps its corpus under build/fuzz/corpus/<name>, starts from
# fuzz/seeds/<name>, and leaves crashing inputs in build/fuzz/artifacts.
# Exit status 1 when any harness found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${NV_FUZZ_SECONDS:-60}}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed for the fuzz preset" >&2; exit 2; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 4
mkdir -p build/fuzz/artifacts
failed=()
for h in build/fuzz/fuzz/fuzz_*; do
  [ -x "$h" ] || continue
  name=$(basename "$h")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "--- $name (${seconds} s)"
  if ! "$h" -artifact_prefix=build/fuzz/artifacts/ -max_total_time="$seconds" -print_final_stats=1 \
      "$corpus" fuzz/seeds/"$name" > "build/fuzz/$name.log" 2>&1; then
    failed+=("$name")
    grep -E "ERROR|SUMMARY|check failed|Test unit written" "build/fuzz/$name.log" || tail -n 20 "build/fuzz/$name.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build/fuzz/$name.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults found by ${failed[*]} (logs in build/fuzz/)"
  exit 1
fi
echo "fuzz: every harness ran clean"
