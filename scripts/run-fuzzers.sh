#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS on its seed corpus, with a
# temporary folder of its own that must be empty when it ends.
set -euo pipefail
dir=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-20}
status=0
shopt -s nullglob
for f in "$dir"/bin/fuzz_*; do
  name=$(basename "$f")
  seeds="fuzz/seeds/${name#fuzz_}"
  work=$(mktemp -d)
  tmp=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name ($secs s)"
  TMPDIR="$tmp" "$f" -max_total_time="$secs" -print_final_stats=0 "$work" 2>&1 | tail -n 3
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "$name left files in its temporary folder:" >&2
    ls -A "$tmp" >&2
    status=1
  fi
  rm -rf "$work" "$tmp"
done
exit $status
