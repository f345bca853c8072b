#!/usr/bin/env bash
# Builds both presets, runs every test in each (the freestanding check is one
# of them), then gives each libFuzzer harness a short run. JOBS sets the
# parallel jobs of builds and tests (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
JOBS=${JOBS:-$(nproc)}
total=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in default asan; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$JOBS" | tee "$log"
  n=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
done
# The pe_images test above builds and checks the images; its header check
# and stack tables are printed here, then the deepest SMM stack use the image
# runs of the tool tests measured beside the static worst case (pe_stack).
echo "=== firmware images and stack budget"
measured=$(cat build/default/pe/smm_stack.measured 2>/dev/null || true)
scripts/pe_images.sh build/default/pe
if [ -n "$measured" ]; then echo "$measured" >build/default/pe/smm_stack.measured; fi
scripts/pe_stack.sh build/default/pe
if command -v clang++ >/dev/null; then
  echo "=== fuzz harnesses (short run)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$JOBS"
  for h in build/fuzz/fuzz/fuzz_*; do
    [ -x "$h" ] || continue
    name=$(basename "$h")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus" build/fuzz/artifacts
    echo "--- $name"
    "$h" -artifact_prefix=build/fuzz/artifacts/ -max_total_time="${NV_FUZZ_SECONDS:-15}" -print_final_stats=0 "$corpus" fuzz/seeds/"$name" 2>&1 | tail -n 3
  done
fi
echo "tests: ${total} passed, 0 failed"
