#!/usr/bin/env bash
# Builds both presets, runs every test in each (the freestanding check is one
# of them), then gives each libFuzzer harness a short run. JOBS sets the
# parallel jobs of builds and tests (default: the number of processors).
#
# Each step prints one line with its time; a step that fails prints its whole
# output and ends the run with a non-zero status. The ctest summary of each
# preset and the last line ("tests: N passed, 0 failed") are printed as they
# stand, for whoever reads the log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
JOBS=${JOBS:-$(nproc)}
total=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step NAME COMMAND...: one line, or the failure in full.
step() {
  local name=$1 start=$SECONDS
  shift
  printf '%-44s ' "$name"
  if "$@" >"$log" 2>&1; then
    printf 'ok (%ds)\n' $((SECONDS - start))
  else
    local rc=$?
    printf 'FAILED (%ds, exit status %d)\n' $((SECONDS - start)) "$rc"
    cat "$log"
    exit "$rc"
  fi
}

for preset in default asan; do
  echo "=== preset $preset"
  step "configure" cmake --preset "$preset"
  step "build (JOBS=$JOBS)" cmake --build --preset "$preset" -j "$JOBS"
  printf '%-44s ' "tests"
  start=$SECONDS
  if ctest --preset "$preset" -j "$JOBS" --output-on-failure >"$log" 2>&1; then
    printf 'ok (%ds)\n' $((SECONDS - start))
  else
    rc=$?
    printf 'FAILED (%ds)\n' $((SECONDS - start))
    # The failed tests' output in full; the passed ones only in the count.
    grep -v -E '^ *Start +[0-9]+:|Test +#[0-9]+: .* Passed ' "$log" || true
    exit "$rc"
  fi
  # The summary lines, as ctest prints them.
  grep -E 'tests passed, [0-9]+ tests failed out of|Total Test time' "$log"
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
  echo "=== fuzz harnesses (short run, ${NV_FUZZ_SECONDS:-15} s each)"
  step "configure" cmake --preset fuzz
  step "build (JOBS=$JOBS)" cmake --build --preset fuzz -j "$JOBS"
  for h in build/fuzz/fuzz/fuzz_*; do
    [ -x "$h" ] || continue
    name=$(basename "$h")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus" build/fuzz/artifacts
    step "$name" "$h" -artifact_prefix=build/fuzz/artifacts/ -max_total_time="${NV_FUZZ_SECONDS:-15}" \
      -print_final_stats=0 "$corpus" fuzz/seeds/"$name"
  done
fi
echo "tests: ${total} passed, 0 failed"
