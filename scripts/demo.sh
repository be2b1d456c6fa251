#!/usr/bin/env bash
# The main job on a local default: a fresh simulated host with a small tree
# on drive D:, the test backup server on a free port, the node registered
# and its options file written; an incremental backup from the console
# client and its listing, its restore into a fresh folder compared with the tree by a hash
# walk, then the scheduler service started under the host's service
# manager, one scheduled incremental, and the service stopped.  Any step
# that fails ends the demo with a non-zero status.
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orva-demo.XXXXXX)
export ORVA_HOST_DIR="$work/host"
store="$work/store"
server_pid=""

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  "$bin/svc" stop OrvaClientService >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  [ -f "$work/server.log" ] && { echo "-- server log:" >&2; tail -n 20 "$work/server.log" >&2; }
  exit 1
}
# Waits up to $1 seconds for a command to succeed.
until_ok() {
  local secs=$1
  shift
  for ((i = 0; i < secs * 10; ++i)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

step "a fresh host: computer DEMO, a sample tree on D:"
mkdir -p "$work/sample/docs" "$work/sample/src" "$store"
printf 'The quick brown fox\n' >"$work/sample/readme.txt"
head -c 200000 /dev/urandom >"$work/sample/docs/random.bin"
seq 1 20000 >"$work/sample/src/numbers.txt"
"$bin/host" name DEMO
"$bin/host" drive D "$work/sample"
"$bin/host" drive Y "$bin"
"$bin/host" drives

step "the backup server on a free port, node DEMO registered"
"$bin/bxmserv" set authentication off --store "$store"
# The statistics lines of every run come to the server's event record.
"$bin/bxmserv" set eventvector 14952,14953,14954,14955,14957,14958,14959,14960,14961,14963,14964,14966,14967,14968,14970 \
  --store "$store"
echo secret | "$bin/bxmserv" node register DEMO --store "$store" >/dev/null
port=""
for _ in 1 2 3 4 5 6 7 8; do
  p=$((20000 + RANDOM % 12000))
  "$bin/bxmserv" serve --store "$store" --port "$p" >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  if until_ok 5 grep -q . "$work/server.out"; then
    port=$p
    break
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
[ -n "$port" ] || fail "the server did not start"
echo "bxmserv listening on 127.0.0.1:$port"

cat >"$ORVA_HOST_DIR/drive_c/bxm.opt" <<EOF
COMMMETHOD TCPIP
TCPSERVERADDRESS 127.0.0.1
TCPPORT $port
NODENAME DEMO
PASSWORDACCESS GENERATE
SCHEDLOGNAME C:\\bxmsched.log
ERRORLOGNAME C:\\bxmerror.log
EOF
export BXM_CONFIG='C:\bxm.opt' BXM_DIR='Y:\' BXM_LOG='C:\'

step "bxc incremental D:\\* -subdir=yes"
(cd "$work" && "$bin/bxc" incremental 'D:\*' -subdir=yes </dev/null) || fail "the incremental backup failed"

step "bxc query backup D:\\* -subdir=yes"
(cd "$work" && "$bin/bxc" query backup 'D:\*' -subdir=yes </dev/null) || fail "the backup query failed"

step "what the server keeps"
"$bin/bxmserv" filespace list --store "$store"
"$bin/bxmserv" object list --store "$store"
"$bin/bxmserv" object verify --store "$store" || fail "the store's check failed"

step "bxc restore D:\\* C:\\restored\\ -subdir=yes, then the two trees compared"
(cd "$work" && "$bin/bxc" restore 'D:\*' 'C:\restored\' -subdir=yes </dev/null) || fail "the restore failed"
"$here/hashwalk.sh" "$work/sample" >"$work/walk.sample"
"$here/hashwalk.sh" "$ORVA_HOST_DIR/drive_c/restored" >"$work/walk.restored"
diff "$work/walk.sample" "$work/walk.restored" || fail "the restored tree differs from the sample"
echo "restored: $(grep -vc '^D ' "$work/walk.restored") files, names, sizes, times and SHA-256 equal to the sample's"

step "the scheduler service: created, started, one scheduled incremental"
"$bin/bxmserv" schedule define STANDARD DEMO_INCR --action incremental --objects 'D:\*' --options '-subdir=yes' \
  --store "$store" >/dev/null
"$bin/bxmserv" schedule associate STANDARD DEMO_INCR DEMO --store "$store" >/dev/null
"$bin/svc" create OrvaClientService "$bin/nightkeep" "Orva Client Scheduler"
key='HKLM\SYSTEM\CurrentControlSet\Services\OrvaClientService\Parameters'
"$bin/reg" set "$key" OptionsFile REG_SZ 'C:\bxm.opt'
"$bin/reg" set "$key" ScheduleLog REG_SZ 'C:\bxmsched.log'
"$bin/reg" set "$key" ErrorLog REG_SZ 'C:\bxmerror.log'
"$bin/svc" start OrvaClientService
"$bin/svc" wait OrvaClientService running 20 || fail "the service did not start"
"$bin/svc" query OrvaClientService
log="$ORVA_HOST_DIR/drive_c/bxmsched.log"
until_ok 120 grep -q "Scheduled event DEMO_INCR completed successfully" "$log" ||
  { [ -f "$log" ] && cat "$log"; fail "the scheduled incremental did not complete"; }

step "the schedule log"
cat "$log"
echo
[ "$(grep -c 'objects inspected' "$log")" = 1 ] || fail "the schedule log should hold the statistics once"
"$bin/bxmserv" event list --store "$store"

step "the service stopped"
"$bin/svc" stop OrvaClientService
"$bin/svc" wait OrvaClientService stopped 30 || fail "the service did not stop"
"$bin/svc" query OrvaClientService
echo
echo "demo: done"
