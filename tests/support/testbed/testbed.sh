#!/bin/bash
# A small network of hosts for tests: network namespaces named
# bvtest-<name>-h1 .. -hN, each with an interface eth0 at 10.77.0.N/24
# (broadcast 10.77.0.255, default route on eth0 so that 255.255.255.255 can be
# sent), all plugged into one bridge that lives in its own namespace
# bvtest-<name>-sw. Nothing is created in the calling namespace itself.
#
# It refuses to run outside the isolated namespace that scripts/in-netns makes
# (BRISVANE_IN_NETNS=1), which also gives it a private /run/netns.
#
#   testbed.sh up NAME N          make the hosts (2 to 9); prints nothing
#   testbed.sh down NAME          remove every namespace of NAME (idempotent)
#   testbed.sh exec NAME I CMD..  run CMD in host I
#   testbed.sh run N CMD..        make N hosts under a fresh name, run CMD in
#                                 every host at once (TESTBED_HOST=I and
#                                 TESTBED_ADDR=10.77.0.I in its environment),
#                                 wait for all, tear down (also on failure or
#                                 interruption); exits with the first failure
set -euo pipefail

die() {
  echo "testbed: $*" >&2
  exit 2
}

[ "${BRISVANE_IN_NETNS:-}" = "1" ] || die "refusing to run outside scripts/in-netns"

valid_name() {
  [[ "$1" =~ ^[A-Za-z0-9_.-]{1,40}$ ]] || die "bad test bed name: $1"
}

down() {
  local name=$1 ns
  valid_name "$name"
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      "bvtest-$name-"*) ip netns del "$ns" 2>/dev/null || true ;;
    esac
  done
}

up() {
  local name=$1 count=$2 i
  valid_name "$name"
  [[ "$count" =~ ^[2-9]$ ]] || die "host count must be 2 to 9, not $count"
  local sw="bvtest-$name-sw"
  # On any failure, leave nothing half-built behind.
  trap 'down "$name"' ERR
  ip netns add "$sw"
  for ((i = 1; i <= count; i++)); do
    ip netns add "bvtest-$name-h$i"
  done
  # One batch per namespace: a few processes instead of dozens.
  {
    echo "link set lo up"
    echo "link add br0 type bridge"
    echo "link set br0 up"
    for ((i = 1; i <= count; i++)); do
      echo "link add h$i type veth peer name eth0 netns bvtest-$name-h$i"
      echo "link set h$i master br0"
      echo "link set h$i up"
    done
  } | ip -n "$sw" -batch -
  for ((i = 1; i <= count; i++)); do
    printf '%s\n' "link set lo up" "addr add 10.77.0.$i/24 brd + dev eth0" "link set eth0 up" \
      "route add default dev eth0" | ip -n "bvtest-$name-h$i" -batch -
  done
  trap - ERR
}

run_all() {
  local count=$1
  shift
  [ $# -gt 0 ] || die "run: no command"
  local name="run$$-$RANDOM"
  trap 'down "$name"' EXIT
  trap 'exit 130' INT TERM
  up "$name" "$count"
  local pids=() i
  for ((i = 1; i <= count; i++)); do
    TESTBED_HOST=$i TESTBED_ADDR="10.77.0.$i" ip netns exec "bvtest-$name-h$i" "$@" &
    pids+=($!)
  done
  local rc=0 r
  for pid in "${pids[@]}"; do
    r=0
    wait "$pid" || r=$?
    [ $rc -ne 0 ] || rc=$r
  done
  exit $rc
}

cmd=${1:-}
shift || true
case "$cmd" in
  up)
    [ $# -eq 2 ] || die "usage: up NAME N"
    up "$1" "$2"
    ;;
  down)
    [ $# -eq 1 ] || die "usage: down NAME"
    down "$1"
    ;;
  exec)
    [ $# -ge 3 ] || die "usage: exec NAME I CMD.."
    valid_name "$1"
    host="bvtest-$1-h$2"
    shift 2
    exec ip netns exec "$host" "$@"
    ;;
  run)
    [ $# -ge 2 ] || die "usage: run N CMD.."
    run_all "$@"
    ;;
  *)
    die "usage: testbed.sh up|down|exec|run ..."
    ;;
esac
