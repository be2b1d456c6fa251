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
  for d in A B C; do
    mkdir -p "$tree/$d/SUB"
    for i in $(seq 1 40); do head -c $(((i * 977) % 9000 + 1)) /dev/urandom >"$tree/$d/F$i.DAT"; done
    for i in 1 2; do head -c $((1 << 20)) /dev/urandom >"$tree/$d/SUB/BIG$i.BIN"; done
  done
  : >"$tree/EMPTY.TXT"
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
  [ -n "${KEEP:-}" ] || rm -rf "$work"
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

# A fresh store with its own server; sets $store and $port.
start_server() {
  store="$work/store$1"
  mkdir -p "$store"
  "$bin/bxmserv" set authentication off --store "$store" >/dev/null || fail "bxmserv set"
  echo secret | "$bin/bxmserv" node register CRASH --store "$store" >/dev/null || fail "node register"
  # The client takes ports up to 32767: try a few in 20000-31999.
  port=""
  for _ in 1 2 3 4 5 6 7 8; do
    local p=$((20000 + RANDOM % 12000))
    : >"$work/server.out"
    "$bin/bxmserv" serve --store "$store" --port "$p" >"$work/server.out" 2>"$work/server.log" &
    server_pid=$!
    for ((i = 0; i < 50; ++i)); do
      grep -q '^listening on port' "$work/server.out" && { port=$p; break 2; }
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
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
# Bounded, so that a hung client fails the test instead of stopping it.
backup() { (cd "$work" && exec timeout 900 "$bin/bxc" "$1" 'D:\*' -subdir=yes -quiet </dev/null >"$work/client.out" 2>&1); }

# The store's check, and each committed file version against the tree: the
# stored data ends in the file's bytes, after their stream header (2, then
# the length in 8 bytes, big-endian).  $1 "all" also asks that the active
# versions be the tree's files and folders, each once, and that no file was
# stored twice.  Prints the number of file versions stored.
check_store() {
  "$bin/bxmserv" object verify --store "$store" >"$work/verify.out" 2>&1 || fail "object verify: $(head -5 "$work/verify.out")"
  "$bin/bxmserv" object list --node CRASH --store "$store" >"$work/objects" || fail "object list"
  python3 - "$1" "$work/objects" "$store/data" "$tree" >"$work/check.out" 2>&1 <<'PY' || fail "$(cat "$work/check.out")"
import hashlib, os, sqlite3, struct, sys
mode, listing, data, tree = sys.argv[1:]
# A small object's stream is kept in its data row, a larger one as a file.
db = sqlite3.connect(os.path.join(os.path.dirname(data), "bxmserv.db"))
def stored(digest):
    path = os.path.join(data, digest[:2], digest)
    if os.path.exists(path):
        return open(path, "rb").read()
    row = db.execute("SELECT bytes FROM objdata WHERE digest = ? AND inrow = 1", (bytes.fromhex(digest),)).fetchone()
    if row is None:
        raise FileNotFoundError(path)
    return bytes(row[0])
lines = open(listing).read().splitlines()
name_at = lines[0].index("NAME")
active, files, problems = [], 0, []
for ln in lines[1:]:
    f = ln[:name_at].split()
    name, typ, kind, size, digest = ln[name_at:], f[3], f[4], int(f[5]), f[8]
    if kind == "active":
        active.append(name)
    if typ != "1":
        continue
    files += 1
    if kind != "active":
        problems.append("a second version of " + name)
    # The server keeps names upper-cased; the trees are upper or lower case.
    path = os.path.join(tree, *name.strip("\\").split("\\"))
    if not os.path.exists(path):
        path = os.path.join(tree, *[p.lower() for p in name.strip("\\").split("\\")])
    try:
        want = open(path, "rb").read()
    except OSError:
        problems.append("no such file in the tree: " + name)
        continue
    got = stored(digest)
    if len(got) != size or hashlib.sha256(got).hexdigest() != digest:
        problems.append("stored data of %s is not what its row says" % name)
    elif want and (not got.endswith(want) or got[-len(want) - 9:-len(want)] != b"\x02" + struct.pack(">Q", len(want))):
        problems.append("stored data of %s is not the file's %d bytes" % (name, len(want)))
if mode == "all":
    seen = set()
    for n in active:
        if n in seen:
            problems.append("active twice: " + n)
        seen.add(n)
    names = set()
    for root, dirs, fs in os.walk(tree):
        rel = os.path.relpath(root, tree)
        base = "" if rel == "." else "\\" + rel.replace("/", "\\")
        for x in dirs + fs:
            names.add((base + "\\" + x).upper())
    # The drive's root directory, stored by a selective of D:\* (when the
    # run got that far), is no entry of the walk.
    seen.discard("\\")
    for n in sorted(names - seen)[:5]:
        problems.append("not on the server: " + n)
    for n in sorted(seen - names)[:5]:
        problems.append("on the server, not in the tree: " + n)
if problems:
    print("\n".join(problems[:10]) + ("\n... %d in all" % len(problems) if len(problems) > 10 else ""))
    sys.exit(1)
print(files)
PY
}

# Round 0: one whole backup, to know how long one takes.
round=0
start_server 0
t0=$(now)
backup selective || fail "the whole backup failed: $(tail -5 "$work/client.out")"
full=$(echo "$(now) - $t0" | bc)
check_store all
# Unchanged, an incremental stores nothing more.
backup incremental || fail "the incremental after the whole backup failed: $(tail -5 "$work/client.out")"
check_store all
stop_server
echo "crash test: $(cat "$work/check.out") files, a whole backup takes ${full}s; $rounds kills (seed $seed)"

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
  check_store some
  committed=$(cat "$work/check.out")
  backup incremental || fail "the rerun failed: $(tail -5 "$work/client.out")"
  check_store all
  printf 'round %2d: killed at %ss, %d file versions committed before, whole after the rerun\n' "$round" "$at" "$committed"
  stop_server
  rm -rf "$store"
done
echo "crash test: passed, $killed of $rounds kills hit a running client"
