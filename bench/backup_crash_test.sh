#!/usr/bin/env bash
# kill -9 of the backup client at N random moments of a full backup of TREE
# over loopback to bxmserv.  After each kill: the store's check passes and
# every committed file object holds the tree file's bytes; then an
# incremental runs to its end and the server's active objects are the tree's
# entries, each once, with whole data.
#
#   backup_crash_test.sh BINDIR TREE N [SEED]
#   backup_crash_test.sh BINDIR --small N [SEED]   (a small tree of its own)
#
# Exit 0 when every round held, 1 on the first fault (with what was found).
set -uo pipefail

bin=$(cd "$1" && pwd)
shift
work=$(mktemp -d /tmp/orva-crash.XXXXXX)
if [ "$1" = --small ]; then
  tree="$work/tree"
  shift
  for d in a b c; do
    mkdir -p "$tree/$d/sub"
    for i in $(seq 1 40); do head -c $(((i * 977) % 9000 + 1)) /dev/urandom >"$tree/$d/f$i.dat"; done
    for i in 1 2; do head -c $((1 << 20)) /dev/urandom >"$tree/$d/sub/big$i.bin"; done
  done
  : >"$tree/empty.txt"
else
  tree=$1
  shift
fi
tree=$(cd "$tree" && pwd)
rounds=$1
seed=${2:-$$}
RANDOM=$seed
export ORVA_HOST_DIR="$work/host"
server_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill -9 "$client_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "crash test (seed $seed, round $round): $*" >&2
  exit 1
}
now() { date +%s.%N; }

"$bin/host" name CRASH >/dev/null || fail "host"
"$bin/host" drive D "$tree" >/dev/null || fail "host drive"
"$bin/host" drive Y "$bin" >/dev/null || fail "host drive"
export BXM_CONFIG='C:\bxm.opt' BXM_DIR='Y:\' BXM_LOG='C:\'

# Every file and folder of the tree as the server names it ("\a\f1.dat"),
# with "SIZE HASH" for files; sorted.
(cd "$tree" && find . -mindepth 1 -type d -printf '%P\n' | sed 's|/|\\|g; s|^|\\|' | sort) >"$work/tree.dirs"
(cd "$tree" && find . -type f -printf '%P\0' | xargs -0 -r sha256sum | sed 's|  \./|  |' |
  while read -r h p; do printf '\\%s %s %s\n' "$(printf '%s' "$p" | sed 's|/|\\|g')" "$(stat -c %s "$p")" "$h"; done |
  sort) >"$work/tree.files"

# A fresh store with its own server; sets $store and $port.
start_server() {
  store="$work/store$1"
  mkdir -p "$store"
  "$bin/bxmserv" set authentication off --store "$store" >/dev/null || fail "bxmserv set"
  echo secret | "$bin/bxmserv" node register CRASH --store "$store" >/dev/null || fail "node register"
  : >"$work/server.out"
  "$bin/bxmserv" serve --store "$store" --port 0 >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  for ((i = 0; i < 100; ++i)); do
    port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the server did not start"
  cat >"$ORVA_HOST_DIR/drive_c/bxm.opt" <<EOF
COMMMETHOD TCPIP
TCPSERVERADDRESS 127.0.0.1
TCPPORT $port
NODENAME CRASH
ERRORLOGNAME C:\\bxmerror.log
EOF
}
stop_server() {
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
backup() { (cd "$work" && exec "$bin/bxc" "$1" 'D:\*' -subdir=yes -quiet </dev/null >"$work/client.out" 2>&1); }

# The store's check, and each committed file version against the tree: the
# file must exist there with the same size and bytes.  $1: "all" also asks
# that the active versions be exactly the tree's entries, once each.
check_store() {
  "$bin/bxmserv" object verify --store "$store" >"$work/verify.out" 2>&1 || fail "object verify: $(head -5 "$work/verify.out")"
  "$bin/bxmserv" object list --node CRASH --store "$store" >"$work/objects" || fail "object list"
  # NAME is the last column; sizes and hashes of files (type 1) only.
  awk 'NR > 1 && $5 != "-" && $9 != "-" { name = $0; sub(/^([^ ]+ +){9}/, "", name); print name, $6, $9 }' \
    "$work/objects" | sort >"$work/stored.files"
  awk 'NR > 1 && $5 == "active" { name = $0; sub(/^([^ ]+ +){9}/, "", name); print name }' "$work/objects" |
    sed 's|^\\[^\\]*\\|\\|' | sort >"$work/active.names"
  sed 's|^\\[^\\]*\\|\\|' "$work/stored.files" | sort >"$work/stored.rel"
  local bad
  bad=$(comm -23 "$work/stored.rel" "$work/tree.files" | head -3)
  [ -z "$bad" ] || fail "committed data not the tree's: $bad"
  if [ "$1" = all ]; then
    local doubled
    doubled=$(uniq -d "$work/active.names" | head -3)
    [ -z "$doubled" ] || fail "active more than once: $doubled"
    cut -d' ' -f1 "$work/tree.files" | cat - "$work/tree.dirs" | sort >"$work/tree.names"
    local lost extra
    lost=$(comm -23 "$work/tree.names" "$work/active.names" | head -3)
    extra=$(comm -13 "$work/tree.names" "$work/active.names" | grep -v '^\\$' | head -3)
    [ -z "$lost" ] || fail "not on the server after the rerun: $lost"
    [ -z "$extra" ] || fail "on the server, not in the tree: $extra"
    local want got
    want=$(wc -l <"$work/tree.files")
    got=$(awk '$1 == "active"' <(awk 'NR > 1 && $9 != "-" {print $5}' "$work/objects") | wc -l)
    [ "$got" -ge "$want" ] || fail "$got active file versions with data, $want files"
  fi
}

# Round 0: one whole backup, to know how long one takes.
round=0
start_server 0
t0=$(now)
backup selective || fail "the whole backup failed: $(tail -5 "$work/client.out")"
full=$(echo "$(now) - $t0" | bc)
check_store all
stop_server
echo "crash test: $(wc -l <"$work/tree.files") files, a whole backup takes ${full}s; $rounds kills (seed $seed)"

killed=0
for ((round = 1; round <= rounds; ++round)); do
  start_server "$round"
  at=$(echo "scale=3; $full * $((RANDOM % 1000)) / 1000" | bc)
  (cd "$work" && exec "$bin/bxc" selective 'D:\*' -subdir=yes -quiet </dev/null >"$work/client.out" 2>&1) &
  client_pid=$!
  sleep "$at"
  if kill -9 "$client_pid" 2>/dev/null; then killed=$((killed + 1)); fi
  wait "$client_pid" 2>/dev/null
  client_pid=""
  committed=$(($(wc -l <"$work/objects" 2>/dev/null || echo 1) - 1))
  check_store some
  committed=$(wc -l <"$work/stored.files")
  backup incremental || fail "the rerun failed: $(tail -5 "$work/client.out")"
  check_store all
  printf 'round %2d: killed at %ss, %d file versions committed before, whole after the rerun\n' "$round" "$at" "$committed"
  stop_server
  rm -rf "$store"
done
echo "crash test: passed, $killed of $rounds kills hit a running client"
