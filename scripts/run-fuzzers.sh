#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS on its seed corpus.
set -euo pipefail
dir=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-20}
shopt -s nullglob
for f in "$dir"/bin/fuzz_*; do
  name=$(basename "$f")
  seeds="fuzz/seeds/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name ($secs s)"
  "$f" -max_total_time="$secs" -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
