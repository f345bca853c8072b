#!/usr/bin/env bash
# Builds both presets, runs every test in each (the freestanding check is one
# of them), then gives each libFuzzer harness a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
JOBS=$(nproc)
for preset in default asan; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$JOBS"
done
if command -v clang++ >/dev/null; then
  echo "=== fuzz harnesses (short run)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$JOBS"
  for h in build/fuzz/fuzz/fuzz_*; do
    [ -x "$h" ] || continue
    name=$(basename "$h")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "--- $name"
    "$h" -max_total_time="${NV_FUZZ_SECONDS:-15}" -print_final_stats=0 "$corpus" fuzz/seeds/"$name" 2>&1 | tail -n 3
  done
fi
echo "all tests passed"
