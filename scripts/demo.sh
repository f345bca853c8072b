#!/usr/bin/env bash
# The nvstore tour: installs what is missing, builds the tool, and runs
# tools/nvstore/demo.nvs on a fresh default image, then shows the layout the
# run left and checks it. JOBS sets the build's parallel jobs (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
JOBS=${JOBS:-$(nproc)}
# The build's own progress ([done/total] per step; one updating line on a
# terminal), its warnings and errors; the configure step only on failure.
echo "=== building the nvstore tool (JOBS=$JOBS)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --preset default >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
cmake --build --preset default --target nvstore -j "$JOBS"
NVSTORE="$PWD/build/default/nvstore"
WORK="build/demo"
mkdir -p "$WORK"
cd "$WORK"

step() { printf '\n=== %s\n' "$*"; }

step "nvstore init --force   (an erased image: 2 copies of 128 KiB)"
"$NVSTORE" init --force
step "nvstore run tools/nvstore/demo.nvs"
"$NVSTORE" run ../../tools/nvstore/demo.nvs
step "nvstore dump   (the layout, read without booting)"
"$NVSTORE" dump
step "nvstore check  (integrity, read without booting)"
"$NVSTORE" check
printf '\nThe image is %s/nvstore.img; try "%s --image %s/nvstore.img list".\n' "$WORK" "build/default/nvstore" "$WORK"
