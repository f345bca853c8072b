#!/usr/bin/env bash
# Prints the deepest SMM stack use the image runs of the tool tests measured
# (each platform that boots the PE32+ images keeps the largest figure in
# DIR/smm_stack.measured) beside the static worst case scripts/stack_budget.py
# computed for each image (DIR/NAME.stack), and fails when the measured figure
# exceeds the static one: the static budget would then miss a path.
#   scripts/pe_stack.sh DIR
set -euo pipefail
dir="${1:?usage: pe_stack.sh DIR}"
measured_file="$dir/smm_stack.measured"
for name in nvstore_smm setup_field_map; do
  [ -s "$dir/$name.stack" ] || { echo "pe_stack: skipped: no static figure $dir/$name.stack (the pe_images test makes it; it skips only without clang and lld)"; exit 77; }
done
nv=$(cat "$dir/nvstore_smm.stack")
map=$(cat "$dir/setup_field_map.stack")
if [ ! -s "$measured_file" ]; then
  echo "pe_stack: skipped: no image run recorded its SMM stack in $measured_file (run the images: tests)"
  exit 77
fi
measured=$(cat "$measured_file")
static=$(( nv > map ? nv : map ))
echo "SMM stack of the driver images (bytes):"
printf '  %-52s %6s\n' "static worst case (scripts/stack_budget.py)" "$static"
printf '  %-52s %6s\n' "  nvstore_smm" "$nv"
printf '  %-52s %6s\n' "  setup_field_map" "$map"
printf '  %-52s %6s\n' "measured: deepest use over the image test runs" "$measured"
if (( measured > static )); then
  echo "pe_stack: the measured use $measured exceeds the static worst case $static"
  exit 1
fi
