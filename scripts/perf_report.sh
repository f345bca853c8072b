#!/bin/sh
# Runs bench/report and writes its table into docs/performance.md, between
# the report markers. Usage: scripts/perf_report.sh [build dir]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
doc=$root/docs/performance.md
out=$(mktemp)
"$build/bench/report" >"$out"
status=$?
awk -v table="$out" '
  /<!-- bench\/report begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- bench\/report end -->/ { skip = 0 }
  !skip { print }
' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
cat "$out"
rm -f "$out"
exit $status
