#!/bin/bash
# The real router at fleet size: nginx answers for AGENTS loopback node addresses
# (127.10.<i/250>.<i%250+1>, one port; /plain gives 200 "OK", /json the health JSON), and
# build/bench/fleet_driver runs each case against it (nats-server with its default maximum
# payload, the fake Quorvex, corvane-router pinned to ROUTER_CPUS). Everything on loopback; every
# process started here is stopped at the end. Figures go to standard output and to OUT.
#   bench/fleet/run.sh [build dir]
# Environment: CASES (json-10k json-100k plain-10k plain-100k), ROUTER_CPUS (2,3,4,5),
# OTHER_CPUS (6,7: nginx, nats-server, the driver), REST (60: seconds of the measured window),
# SETTLE (20), DIFFS (5), DIFF_SETS (how many different sets the diffs go round; default: a new
# one each), OUT (/tmp/fleet.md), HEAP_PROFILE (a path: each case's heap profile of
# the router after its window goes to <path>.<case>, sampled by tcmalloc every 512 KiB).
set -euo pipefail
BUILD=${1:-build}
CASES=${CASES:-json-10k json-100k plain-10k plain-100k}
ROUTER_CPUS=${ROUTER_CPUS:-2,3,4,5}
OTHER_CPUS=${OTHER_CPUS:-6,7}
REST=${REST:-60}
SETTLE=${SETTLE:-20}
DIFFS=${DIFFS:-5}
OUT=${OUT:-/tmp/fleet.md}
AGENTS=1000

taskset -c 2-7 cmake --build "$BUILD" --target fleet_driver corvane-router >/dev/null

tmp=$(mktemp -d /tmp/fleet-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/logs"
{
  echo "worker_processes 2;"
  echo "daemon off;"
  echo "pid $tmp/nginx.pid;"
  echo "error_log $tmp/logs/error.log;"
  echo "worker_rlimit_nofile 20000;"
  echo "events { worker_connections 16384; }"
  echo "http {"
  echo "  access_log off;"
  echo "  server {"
  for ((i = 0; i < AGENTS; i++)); do echo "    listen 127.10.$((i / 250)).$((i % 250 + 1)):$port;"; done
  echo "    location = /plain { default_type text/plain; return 200 \"OK\\n\"; }"
  echo "    location = /json {"
  echo "      default_type application/vnd.router.healthcheck+json;"
  echo "      return 200 '{\"version\":1,\"status\":\"healthy\",\"mbps\":10,\"max_mbps\":100000,\"score\":0.5}';"
  echo "    }"
  echo "  }"
  echo "}"
} > "$tmp/nginx.conf"
taskset -c "$OTHER_CPUS" nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.10.3.250:$port/json" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.10.0.1:$port/plain" >/dev/null

# Busy share of each of CPUs 2-7 between two snapshots of /proc/stat, and nginx's workers' CPU.
cpu_snap() { grep -E '^cpu[2-7] ' /proc/stat; }
nginx_ticks() {
  local t=0 p
  for p in $(cat "/proc/$nginx_pid/task/$nginx_pid/children"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}
cpu_busy() {  # before-snapshot after-snapshot seconds nginx-ticks-before nginx-ticks-after
  paste <(echo "$1") <(echo "$2") | awk -v secs="$3" -v n0="$4" -v n1="$5" -v hz="$(getconf CLK_TCK)" '
    { idle0 = $5 + $6; idle1 = $16 + $17; tot0 = 0; tot1 = 0
      for (i = 2; i <= 11; i++) tot0 += $i; for (i = 13; i <= 22; i++) tot1 += $i
      printf "%s %.0f%%  ", $1, 100 * (1 - (idle1 - idle0) / (tot1 - tot0)) }
    END { printf "; nginx workers %.2f cores\n", (n1 - n0) / hz / secs }'
}

echo "fleet: $(nproc) CPUs, router on $ROUTER_CPUS, the rest on $OTHER_CPUS, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ), $(git -C "$(dirname "$0")" rev-parse --short HEAD)" | tee "$OUT"
for c in $CASES; do
  case $c in
    json-10k) args=(--agents-per-set 1 --health json --interval-ms 2000) ;;
    json-100k) args=(--agents-per-set 10 --health json --interval-ms 2000) ;;
    plain-10k) args=(--agents-per-set 1 --health plain --interval-ms 2000) ;;
    plain-100k) args=(--agents-per-set 10 --health plain --interval-ms 10000) ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
  echo "## $c (start $(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$OUT"
  before=$(cpu_snap); n0=$(nginx_ticks); t0=$(date +%s)
  taskset -c "$OTHER_CPUS" "$BUILD/bench/fleet_driver" --nginx-port "$port" --agents "$AGENTS" \
    --sets 1000 --domains-per-set 10 "${args[@]}" --router-cpus "$ROUTER_CPUS" --diffs "$DIFFS" \
    --settle-seconds "$SETTLE" --rest-seconds "$REST" ${HEAP_PROFILE:+--heap-profile "$HEAP_PROFILE.$c"} \
    ${DIFF_SETS:+--diff-sets "$DIFF_SETS"} |
    tee -a "$OUT"
  echo "busy over the case: $(cpu_busy "$before" "$(cpu_snap)" $(($(date +%s) - t0)) "$n0" "$(nginx_ticks)")" | tee -a "$OUT"
  echo "(end $(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$OUT"
done
