#!/bin/bash
# Memory after large bus input against the real router: build/bench/bus_memory (nats-server,
# the fake Quorvex and corvane-router on loopback; see bench/bus_memory.cc) pushes CYCLES large
# deployments of AGENTS agents, each replaced by one of a single agent, then sends refused
# documents nested DEPTH levels deep to the deploy, trace and validate subjects, printing the
# router's RSS around each step, every 10 s for WAIT seconds, and the machine's load. The table
# goes to standard output and to OUT.
#   bench/bus_memory.sh [build dir]     (AGENTS=40000 CYCLES=3 WAIT=30 DEPTH=3500000 NICE=10
#                                         OUT=/tmp/bus_memory.md)
set -euo pipefail
BUILD=${1:-build}
AGENTS=${AGENTS:-40000}
CYCLES=${CYCLES:-3}
WAIT=${WAIT:-30}
DEPTH=${DEPTH:-3500000}
NICE=${NICE:-10}
OUT=${OUT:-/tmp/bus_memory.md}
cmake -S . -B "$BUILD" -G Ninja -DHELMIX_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bus_memory corvane-router >/dev/null
echo "bus memory: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ)" | tee "$OUT"
nice -n "$NICE" "$BUILD/bench/bus_memory" --agents "$AGENTS" --cycles "$CYCLES" \
  --wait-seconds "$WAIT" --depth "$DEPTH" | grep -v -E '^(INFO|WARNING) ' | tee -a "$OUT"
echo "done $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT"
