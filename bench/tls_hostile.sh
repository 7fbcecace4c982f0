#!/bin/bash
# Hostile TLS clients against the router and nginx side by side, in one run, alternating the two
# servers case by case, each pinned to the same CPUs (ROUTER_CPUS, 8-11) with this script's
# clients on others (CLIENT_CPUS, 12-15): the memory of 10,000 connections that send a prefix of
# a ClientHello, or a whole one, and then nothing (the figure at 1, 5 and 30 s after their close
# shows what comes back), bursts of 1,000 such closes, and a flood of 10,000 whole hellos (with
# and without garbage after them) while a new client makes a handshake every 20 ms, from another
# address than the flood's and from the flood's own. Every part
# is bench/silent_conns.sh; the machine's load is printed before and after each.
#   bench/tls_hostile.sh [router binary]
# Environment: ROUTER_CPUS, CLIENT_CPUS, PARTS ("memory bursts flood": which, in this order),
# SERVERS ("router nginx": which, in this order, within each part).
set -euo pipefail
ROUTER=${1:-build/src/router/corvane-router}
ROUTER_CPUS=${ROUTER_CPUS:-8-11}
CLIENT_CPUS=${CLIENT_CPUS:-12-15}
PARTS=${PARTS:-memory bursts flood}
SERVERS=${SERVERS:-router nginx}
here=$(dirname "$0")
run() { taskset -c "$CLIENT_CPUS" env ROUTER_CPUS="$ROUTER_CPUS" "$@" bash "$here/silent_conns.sh" "$ROUTER"; }
for part in $PARTS; do
  for server in $SERVERS; do
    echo "== $part, $server, $(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
    case $part in
      memory) run SERVER=$server LISTENERS="HTTPS HTTP" AFTER="1 5 30" \
                SEND="none byte six announce zerolen hello hellojunk" ;;
      bursts) run SERVER=$server CONNS=1000 ROUNDS=3 LISTENERS=HTTPS AFTER="5 30" \
                SEND="zerolen hello" ;;
      flood) run SERVER=$server FLOOD=1 SEND=hello PROBE_FROM=127.0.0.2
             run SERVER=$server FLOOD=1 SEND=hello PROBE_FROM=127.0.0.1
             run SERVER=$server FLOOD=1 SEND=hellojunk PROBE_FROM=127.0.0.2 ;;
    esac
  done
done
