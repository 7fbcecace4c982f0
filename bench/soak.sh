#!/bin/bash
# The soak run: build/bench/soak for MINUTES (30) minutes, a row of figures every SAMPLE (60)
# seconds, nice'd, everything on loopback. The table goes to standard output and to OUT.
#   bench/soak.sh [build dir]     (MINUTES=30 SAMPLE=60 OUT=/tmp/soak.md NICE=10)
set -euo pipefail
BUILD=${1:-build}
MINUTES=${MINUTES:-30}
SAMPLE=${SAMPLE:-60}
OUT=${OUT:-/tmp/soak.md}
NICE=${NICE:-10}
cmake --build "$BUILD" --target soak corvane-router >/dev/null
echo "soak: $MINUTES minutes, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ)" | tee "$OUT"
nice -n "$NICE" "$BUILD/bench/soak" "$MINUTES" "$SAMPLE" | tee -a "$OUT"
echo "done $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT"
