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
# The ovmf package's variable store with enrolled keys, as a variable HOB
# input of the start-up harness (input kind 2, authenticated format).
ovmf=/usr/share/OVMF/OVMF_VARS_4M.ms.fd
if [ -r "$ovmf" ] && command -v python3 >/dev/null; then
  mkdir -p build/fuzz/corpus/fuzz_startup_inputs
  python3 - "$ovmf" build/fuzz/corpus/fuzz_startup_inputs/ovmf_vars_4m_ms <<'PY'
import struct, sys
fv = open(sys.argv[1], 'rb').read()
h = struct.unpack_from('<H', fv, 48)[0]
size = struct.unpack_from('<I', fv, h + 16)[0]
store = fv[h:h + size]
end = min((len(store.rstrip(b'\xff')) + 3) & ~3, 0xF000)
open(sys.argv[2], 'wb').write(b'\x02\x01' + store[:end])
PY
fi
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
