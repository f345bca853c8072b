#!/usr/bin/env bash
# The nvstore tour: installs what is missing, builds the tool, and runs
# tools/nvstore/demo.nvs on a fresh default image, then shows the layout the
# run left and checks it. JOBS sets the build's parallel jobs (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target nvstore -j "${JOBS:-$(nproc)}" >/dev/null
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
