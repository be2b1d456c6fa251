#!/usr/bin/env bash
# hashwalk.sh DIR: the tree under DIR as plain tools see it, one line per
# entry in name order: directories as "D path", regular files as
# "path size mtime-seconds sha256".  Two trees are the same when their
# walks are equal.
set -euo pipefail
cd "$1"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find . -mindepth 1 -type d -printf 'D %P\n' | LC_ALL=C sort
find . -type f -print0 | LC_ALL=C sort -z >"$list"
paste -d' ' <(xargs -0 -r stat -c '%n %s %Y' <"$list") <(xargs -0 -r sha256sum <"$list" | cut -d' ' -f1)
