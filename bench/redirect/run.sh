#!/bin/bash
# Redirect load: wrk against the listeners' server (bench/redirect/redirect_server, a trivial 302
# handler) and against nginx "return 302", same worker count, both pinned to SERVER_CPUS, wrk
# pinned to CLIENT_CPUS; then TLS: wrk over kept HTTPS connections, and openssl s_time for full
# and resumed handshakes, with the same certificate. Prints one table; ratios are ours / nginx.
#   bench/redirect/run.sh [build-dir]
# Environment: WORKERS (2), OURS_WORKERS (our server's thread count, default WORKERS; 0 sizes it
# from the CPUs it may use), SERVER_CPUS (2,3), CLIENT_CPUS (4,5,6,7), DURATION seconds (10),
# CONNECTIONS (64), REPEAT (3), PERF (a file: profile our server once), SERVER (command to bench
# instead of redirect_server: gets threads, ports, cert and key as redirect_server does),
# REQUEST_LOG (set: our server's request log on, to a file), NGINX_LOG (on: nginx's access log
# to a file in its default form, one write per request; default: on with REQUEST_LOG, else off),
# HTTP_ONLY (set: only the HTTP keep-alive case).
set -euo pipefail
BUILD=${1:-build}
WORKERS=${WORKERS:-2}
OURS_WORKERS=${OURS_WORKERS:-$WORKERS}
SERVER_CPUS=${SERVER_CPUS:-2,3}
CLIENT_CPUS=${CLIENT_CPUS:-4,5,6,7}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
REPEAT=${REPEAT:-3}
SERVER=${SERVER:-$BUILD/bench/redirect_server}
CLIENTS=$(echo "$CLIENT_CPUS" | tr ',' '\n' | wc -l)

tmp=$(mktemp -d /tmp/redirect-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 not open" >&2; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench.example \
  -days 1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

OURS_HTTP=$(free_port); OURS_HTTPS=$(free_port); NGX_HTTP=$(free_port); NGX_HTTPS=$(free_port)
mkdir -p "$tmp/nginx/logs"
NGINX_LOG=${NGINX_LOG:-${REQUEST_LOG:+on}}
if [ "${NGINX_LOG:-off}" = on ]; then
  NGX_LOG="access_log $tmp/nginx/logs/access.log;"
else
  NGX_LOG="access_log off;"
fi
cat > "$tmp/nginx/nginx.conf" <<NGX
worker_processes $WORKERS;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 65536; }
http {
  $NGX_LOG
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  ssl_session_cache shared:SSL:10m;
  ssl_session_tickets on;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$NGX_HTTP reuseport;
    listen 127.0.0.1:$NGX_HTTPS ssl reuseport;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / {
      add_header Cache-Control no-store;
      return 302 http://cache1.example.net/\$host\$request_uri;
    }
  }
}
NGX

taskset -c "$SERVER_CPUS" $SERVER "$OURS_WORKERS" "$OURS_HTTP" "$OURS_HTTPS" "$tmp/cert.pem" "$tmp/key.pem" > "$tmp/ours.log" 2>&1 &
pids+=($!)
taskset -c "$SERVER_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)
for p in $OURS_HTTP $OURS_HTTPS $NGX_HTTP $NGX_HTTPS; do wait_port "$p"; done

# wrk: requests/s and p99 in ms.
run_wrk() {
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$CLIENTS" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    -H 'Host: www.Example.com' "$1" 2>&1)
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}')
  echo "$rps $p99"
}

# openssl s_time: handshakes per second over CLIENTS parallel clients.
run_stime() {
  local mode=$1 port=$2 total=0 i
  for i in $(seq "$CLIENTS"); do
    cpu=$(echo "$CLIENT_CPUS" | cut -d, -f"$i")
    # shellcheck disable=SC2086
    taskset -c "$cpu" openssl s_time -connect "127.0.0.1:$port" $mode -time "$DURATION" > "$tmp/stime.$i" 2>&1 &
  done
  wait_stime=$(jobs -p | grep -v -E "^($(IFS='|'; echo "${pids[*]}"))$" || true)
  for j in $wait_stime; do wait "$j" || true; done
  for i in $(seq "$CLIENTS"); do
    # "N connections in T real seconds": count over the run's seconds.
    n=$(awk '/connections in .* real seconds/ {print $1; exit}' "$tmp/stime.$i")
    total=$((total + ${n:-0}))
  done
  echo "$total $DURATION" | awk '{printf "%.0f", $1/$2}'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "${PERF:-}" ]; then
  # A profile of our server under the HTTP load, written to $PERF (perf report -i $PERF), in a
  # run of its own that the figures do not include.
  perf record -F 999 -g -o "$PERF" -p "${pids[0]}" -- sleep "$DURATION" > /dev/null 2>&1 &
  perf_pid=$!
  run_wrk "http://127.0.0.1:$OURS_HTTP/some/path?q=1" > /dev/null
  wait "$perf_pid" || true
fi
# Each case runs REPEAT times, ours and nginx alternating, and the medians are reported: the
# machine is shared, and alternating keeps a change of load from favouring one side.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
o_rps=""; o_p99=""; n_rps=""; n_p99=""; os_rps=""; os_p99=""; ns_rps=""; ns_p99=""
o_new=""; n_new=""; o_reuse=""; n_reuse=""
for _ in $(seq "$REPEAT"); do
  read -r a b < <(run_wrk "http://127.0.0.1:$OURS_HTTP/some/path?q=1"); o_rps+=" $a"; o_p99+=" $b"
  read -r a b < <(run_wrk "http://127.0.0.1:$NGX_HTTP/some/path?q=1"); n_rps+=" $a"; n_p99+=" $b"
  if [ -n "${HTTP_ONLY:-}" ]; then continue; fi
  read -r a b < <(run_wrk "https://127.0.0.1:$OURS_HTTPS/some/path?q=1"); os_rps+=" $a"; os_p99+=" $b"
  read -r a b < <(run_wrk "https://127.0.0.1:$NGX_HTTPS/some/path?q=1"); ns_rps+=" $a"; ns_p99+=" $b"
  o_new+=" $(run_stime -new "$OURS_HTTPS")"; n_new+=" $(run_stime -new "$NGX_HTTPS")"
  # s_time reads nothing after the handshake, so it never sees TLS 1.3 tickets: resumption is
  # measured with TLS 1.2 session tickets.
  o_reuse+=" $(run_stime "-reuse -tls1_2" "$OURS_HTTPS")"; n_reuse+=" $(run_stime "-reuse -tls1_2" "$NGX_HTTPS")"
done
for v in o_rps o_p99 n_rps n_p99 os_rps os_p99 ns_rps ns_p99 o_new n_new o_reuse n_reuse; do
  printf -v "$v" '%s' "$(echo "${!v}" | median)"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "workers=$WORKERS (ours: $OURS_WORKERS) server cpus=$SERVER_CPUS client cpus=$CLIENT_CPUS connections=$CONNECTIONS duration=${DURATION}s repeat=$REPEAT (medians)"
ours_log=off; if [ -n "${REQUEST_LOG:-}" ]; then ours_log=on; fi
echo "request log (ours): $ours_log, nginx access log: ${NGINX_LOG:-off}"
echo "load average before: $load_before, after: $load_after"
echo "| case | ours | nginx | ratio |"
echo "|---|---|---|---|"
echo "| HTTP keep-alive, requests/s | $o_rps | $n_rps | $(ratio "$o_rps" "$n_rps") |"
echo "| HTTP keep-alive, p99 ms | $o_p99 | $n_p99 | $(ratio "$o_p99" "$n_p99") |"
echo "| HTTPS kept connections, requests/s | $os_rps | $ns_rps | $(ratio "$os_rps" "$ns_rps") |"
echo "| HTTPS kept connections, p99 ms | $os_p99 | $ns_p99 | $(ratio "$os_p99" "$ns_p99") |"
echo "| TLS 1.3 full handshakes/s (s_time -new) | $o_new | $n_new | $(ratio "$o_new" "$n_new") |"
echo "| TLS 1.2 resumed handshakes/s (s_time -reuse) | $o_reuse | $n_reuse | $(ratio "$o_reuse" "$n_reuse") |"
