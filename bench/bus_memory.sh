#!/bin/bash
# Memory after large bus input against the real router: build/bench/bus_memory (nats-server,
# the fake Quorvex and corvane-router on loopback; see bench/bus_memory.cc) pushes CYCLES large
# deployments of AGENTS agents, each replaced by one of a single agent, then sends refused
# documents nested DEPTH levels deep to the deploy, trace and validate subjects, printing the
# router's RSS around each step, every 10 s for WAIT seconds, and the machine's load. Before all
# that it sends LYING gzip bodies of about 20 bytes whose trailers lie (LYING=0: none). With
# BEFORE=<build dir of another build> the run alternates that build's router and this one's,
# ROUNDS times each (CYCLES=0 DEPTH=0 runs the lying bodies alone). The table goes to standard
# output and to OUT.
#   bench/bus_memory.sh [build dir]     (AGENTS=40000 CYCLES=3 WAIT=30 DEPTH=3500000 LYING=500
#                                         BEFORE= ROUNDS=1 NICE=10 OUT=/tmp/bus_memory.md)
set -euo pipefail
BUILD=${1:-build}
AGENTS=${AGENTS:-40000}
CYCLES=${CYCLES:-3}
WAIT=${WAIT:-30}
DEPTH=${DEPTH:-3500000}
LYING=${LYING:-500}
BEFORE=${BEFORE:-}
ROUNDS=${ROUNDS:-1}
NICE=${NICE:-10}
OUT=${OUT:-/tmp/bus_memory.md}
cmake -S . -B "$BUILD" -G Ninja -DHELMIX_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bus_memory corvane-router >/dev/null
echo "bus memory: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ)" | tee "$OUT"
one() {  # label, build dir of the router
  echo "== $1 ($2/src/router/corvane-router), load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT"
  HELMIX_BINARY_DIR="$2" nice -n "$NICE" "$BUILD/bench/bus_memory" --agents "$AGENTS" \
    --cycles "$CYCLES" --wait-seconds "$WAIT" --depth "$DEPTH" --lying "$LYING" |
    grep -v -E '^(INFO|WARNING|ERROR) ' | tee -a "$OUT"
}
for r in $(seq "$ROUNDS"); do
  if [ -n "$BEFORE" ] && [ $((r % 2)) -eq 0 ]; then one before "$BEFORE"; fi
  one this "$(cd "$BUILD" && pwd)"
  if [ -n "$BEFORE" ] && [ $((r % 2)) -eq 1 ]; then one before "$BEFORE"; fi
done
echo "done $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT"
