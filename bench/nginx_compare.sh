#!/bin/bash
# The real router against nginx on the same pinned cores: corvane-router (as scripts/run builds
# it) serving a stored configuration (one least-utilized rule over three healthy local nodes)
# against nginx with the same number of workers answering "return 302" and, for the DNS
# backend, canned JSON chosen by the call's qtype. wrk keep-alive load on other cores:
#   http   HTTP redirects over kept connections
#   https  HTTPS redirects over kept connections (one handshake per connection)
#   dns    the DNS backend alone: PowerDNS's lookup calls (SOA and ANY alternating) posted by wrk
# Each case runs ROUNDS rounds, router and nginx alternating (the side that goes first swaps every
# round), and prints per side the median requests/s and p99, and the median (min-max) of the
# per-round ratios router / nginx, and per side the median busy time of the server CPUs per
# request and the busy share of the client CPUs (a full client means the requests/s measure the
# client as well; CLIENT_CPUS=4-7 THREADS=4 gives wrk the headroom to load both servers fully).
# The load average before and after goes with the figures.
#   bench/nginx_compare.sh [build dir]
# Environment: ROUNDS (5), DURATION seconds per run (5), SERVER_CPUS (2,3: router and nginx),
# CLIENT_CPUS (4,5: wrk), OTHER_CPUS (6,7: the nodes' nginx), WORKERS (2: nginx workers; the
# router sizes its loops to the CPUs it may use), CONNECTIONS (128), THREADS (2: wrk threads),
# CASES ("http https dns"), KEEP (set: keep the run's directory), HOLD (seconds: start
# everything, print the ports, wait), PERF (a file: a perf profile of the router under the HTTP
# load, taken before the rounds), CALLGRIND (a file prefix: both servers run under callgrind,
# nginx in one process, and REQUESTS HTTP redirects (default 20000), then as many ANY calls, are
# sent to each; the user-space instructions per request are printed and no rounds run).
# BEFORE (a corvane-router binary, another build's) runs that build as well, on the same CPUs
# with its own ports: each round then measures the three servers in turn (the order rotates
# every round), and each case gets a second row for it and the median of the per-round ratios
# router / before. As root the router runs as nobody. Needs wrk, nginx with the echo module (nginx-light,
# libnginx-mod-http-echo), openssl, python3, and valgrind for CALLGRIND.
# Every process started here is stopped at the end; everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
SERVER_CPUS=${SERVER_CPUS:-2,3}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
OTHER_CPUS=${OTHER_CPUS:-6,7}
WORKERS=${WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-128}
THREADS=${THREADS:-2}
CASES=${CASES:-http https dns}
ROUTER=$BUILD/src/router/corvane-router
[ -x "$ROUTER" ] || { echo "no $ROUTER: cmake --build $BUILD --target corvane-router" >&2; exit 1; }

tmp=$(mktemp -d /tmp/nginx-compare.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port [address]
  for _ in $(seq 3000); do (echo > "/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port ${2:-127.0.0.1}:$1 not open" >&2
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=www.example.com \
  -addext "subjectAltName=DNS:www.example.com,IP:127.0.0.1" -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

SOA_JSON='{"result":[{"qtype":"SOA","qname":"www.example.com.","content":"ns1.example.net. hostmaster.example.net. 1 14400 3600 604800 300","ttl":60,"zone-id":-1}]}'
ANY_JSON='{"result":[{"qtype":"A","qname":"www.example.com.","content":"127.0.0.11","ttl":30},{"qtype":"NS","qname":"www.example.com.","content":"ns1.example.net.","ttl":3600}]}'

NODE=$(free_port)
R_HTTP=$(free_port); R_HTTPS=$(free_port); R_DNS=$(free_port)
B_HTTP=$(free_port); B_HTTPS=$(free_port); B_DNS=$(free_port)
N_HTTP=$(free_port); N_HTTPS=$(free_port); N_DNS=$(free_port)

# ---- the cache nodes: three loopback addresses answering the health checks ----
mkdir -p "$tmp/nodes/logs" "$tmp/nginx/logs"
cat > "$tmp/nodes/nginx.conf" <<NGX
worker_processes 1;
daemon off;
pid $tmp/nodes/nginx.pid;
error_log $tmp/nodes/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.11:$NODE; listen 127.0.0.12:$NODE; listen 127.0.0.13:$NODE;
    location / { return 200 "OK"; }
  }
}
NGX
taskset -c "$OTHER_CPUS" nginx -p "$tmp/nodes" -c "$tmp/nodes/nginx.conf" -e "$tmp/nodes/logs/error.log" &
pids+=($!)

# ---- nginx: the redirect and the canned DNS-backend answers ----
# Under callgrind nginx serves from its one process, so that one profile holds its work.
NGX_PROCS="worker_processes $WORKERS;"
if [ -n "${CALLGRIND:-}" ]; then NGX_PROCS="master_process off; worker_processes 1;"; fi
cat > "$tmp/nginx/nginx.conf" <<NGX
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
$NGX_PROCS
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 65536; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_buffer_size 64k;
  ssl_session_cache shared:SSL:10m;
  ssl_protocols TLSv1.2 TLSv1.3;
  map \$request_body \$answer {
    "~\"qtype\": ?\"SOA\"" '$SOA_JSON';
    default '$ANY_JSON';
  }
  server {
    listen 127.0.0.1:$N_HTTP reuseport;
    listen 127.0.0.1:$N_HTTPS ssl reuseport;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / {
      add_header Cache-Control no-store;
      return 302 http://127.0.0.11:$NODE/\$host\$request_uri;
    }
  }
  server {
    listen 127.0.0.1:$N_DNS reuseport;
    location / {
      default_type application/json;
      echo_read_request_body;
      echo -n \$answer;
    }
  }
}
NGX
if [ -n "${CALLGRIND:-}" ]; then
  taskset -c "$SERVER_CPUS" valgrind --tool=callgrind --callgrind-out-file="$CALLGRIND.nginx.%p" \
    nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" > "$tmp/nginx.log" 2>&1 &
else
  taskset -c "$SERVER_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
fi
pids+=($!)
nginx_pid=$!

# ---- the router on its stored configuration ----
mkdir -p "$tmp/base/bench"
cat > "$tmp/base/bench/routing_manifest.json" <<JSON
{"agents": [
  {"id": 1, "name": "node-a", "privateTokenId": 1, "state": 1,
   "config": {"agentId": 1, "baseURL": "http://127.0.0.11:$NODE", "ipv4": "127.0.0.11", "maxMbpsHard": 10000}},
  {"id": 2, "name": "node-b", "privateTokenId": 1, "state": 1,
   "config": {"agentId": 2, "baseURL": "http://127.0.0.12:$NODE", "ipv4": "127.0.0.12", "maxMbpsHard": 10000}},
  {"id": 3, "name": "node-c", "privateTokenId": 1, "state": 1,
   "config": {"agentId": 3, "baseURL": "http://127.0.0.13:$NODE", "ipv4": "127.0.0.13", "maxMbpsHard": 10000}}],
 "routingSets": [
  {"cclGroupID": 1, "domains": [{"id": 1, "fqdn": "www.example.com"}, {"id": 2, "fqdn": "localhost"}], "agents": [1, 2, 3],
   "rule": {"id": 1, "name": "least utilized", "dns": true, "http": true,
            "healthCheckMethod": "GET", "healthCheckPath": "/health", "healthCheckStatus": 200,
            "healthCheckWindowSize": 1, "healthCheckThreshold": 1, "healthCheckStartHealthy": true,
            "healthCheckInterval": "2s", "healthCheckTimeout": "1s", "retryAfterHeader": "10s",
            "lookupOrder": ["leastutilized"], "dnsRecordTTL": "30s", "dnsNoOfReplies": 1}}],
 "uid": "", "sha": "bench-1"}
JSON
# As root the router runs as nobody from the start (setpriv), so that the serving process is
# the one started here (with -user it would serve from a child).
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$tmp/base" "$tmp/cert.pem" "$tmp/key.pem"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env USER=nobody LOGNAME=nobody)
fi
router_args=(-base-dir="$tmp/base" -router-name=bench -nats-server=nats://127.0.0.1:1
  -ns=ns1.example.net. -soa-master-ns=ns1.example.net. -log=warning
  -http-routing -http-host=127.0.0.1 -http-port="$R_HTTP"
  -https-routing -https-host=127.0.0.1 -https-port="$R_HTTPS" -cert="$tmp/cert.pem" -key="$tmp/key.pem"
  -dns-routing -dns-host=127.0.0.1 -dns-port="$R_DNS")
if [ -n "${CALLGRIND:-}" ]; then
  mkdir -p "$(dirname "$CALLGRIND")"
  chmod 777 "$(dirname "$CALLGRIND")"  # the router writes its profile as nobody
  taskset -c "$SERVER_CPUS" "${as_user[@]}" valgrind --tool=callgrind \
    --callgrind-out-file="$CALLGRIND.%p" "$ROUTER" "${router_args[@]}" > "$tmp/router.log" 2>&1 &
else
  taskset -c "$SERVER_CPUS" "${as_user[@]}" "$ROUTER" "${router_args[@]}" > "$tmp/router.log" 2>&1 &
fi
pids+=($!)
router_pid=$!
before_ports=()
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE" ] || { echo "no $BEFORE" >&2; exit 1; }
  mkdir -p "$tmp/before/bench"
  cp "$tmp/base/bench/routing_manifest.json" "$tmp/before/bench/"
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$tmp/before"
  before_args=("${router_args[@]/#-base-dir=*/-base-dir=$tmp/before}")
  before_args=("${before_args[@]/#-http-port=*/-http-port=$B_HTTP}")
  before_args=("${before_args[@]/#-https-port=*/-https-port=$B_HTTPS}")
  before_args=("${before_args[@]/#-dns-port=*/-dns-port=$B_DNS}")
  taskset -c "$SERVER_CPUS" "${as_user[@]}" "$BEFORE" "${before_args[@]}" > "$tmp/before.log" 2>&1 &
  pids+=($!)
  before_ports=("$B_HTTP" "$B_HTTPS" "$B_DNS")
fi
wait_port "$NODE" 127.0.0.11
for p in $N_HTTP $N_HTTPS $N_DNS $R_HTTP $R_HTTPS $R_DNS "${before_ports[@]}"; do wait_port "$p"; done
await_redirect() {  # port name log: waits until the router on port redirects
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: www.example.com' "http://127.0.0.1:$1/")" = 302 ] && break
    sleep 0.1
  done
  curl -s -i -H 'Host: www.example.com' "http://127.0.0.1:$1/some/path?q=1" | grep -q '^HTTP/1.1 302' ||
    { echo "$2 does not redirect:" >&2; cat "$3" >&2; exit 1; }
}
await_redirect "$R_HTTP" "the router" "$tmp/router.log"
if [ -n "${BEFORE:-}" ]; then await_redirect "$B_HTTP" "the build before" "$tmp/before.log"; fi


# The first IPv4 address of the URL's host (the listeners are on 127.0.0.1 only).
cat > "$tmp/v4.lua" <<'EOF'
function setup(thread)
  for _, a in ipairs(wrk.lookup(wrk.host, wrk.port)) do
    if tostring(a):match("^%d+%.%d+%.%d+%.%d+:") then thread.addr = a; return end
  end
end
EOF

# Busy and total jiffies of a CPU list ("2,3" or "2-3") from /proc/stat: everything but idle and
# iowait counts as busy (user, system, interrupts, steal).
cpu_jiffies() {
  local list=$1
  awk -v list="$list" 'BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
        else want["cpu" parts[i]] = 1
      }
    }
    ($1 in want) { t = 0; for (i = 2; i <= NF; i++) t += $i; busy += t - $5 - $6; total += t }
    END { print busy, total }' /proc/stat
}

# Prints requests/s, p99 in ms, the server CPUs' busy time per request in microseconds and the
# client CPUs' busy share in percent: when the client's CPUs are full, the requests/s measure
# the client as much as the server, and the time per request is what tells the servers apart.
run_wrk() {  # case port
  local extra=() url
  case $1 in
    http) url="http://127.0.0.1:$2/some/path?q=1"; extra=(-H 'Host: www.example.com') ;;
    # wrk sends the URL's host as the server name, which the router holds against the Host:
    # a name that resolves to the loopback address.
    https) url="https://localhost:$2/some/path?q=1"; extra=(-s "$tmp/v4.lua") ;;
    dns) url="http://127.0.0.1:$2/dns"; extra=(-s "bench/dns_calls.lua") ;;
  esac
  local s0 c0 s1 c1 out
  s0=$(cpu_jiffies "$SERVER_CPUS"); c0=$(cpu_jiffies "$CLIENT_CPUS")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "${extra[@]}" "$url" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /requests in/ {n=$1} /Non-2xx or 3xx|Socket errors/ {bad=1}
         $1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p=v}
         END {if (bad) {r=0}; print r+0, p+0, n+0}')
  s1=$(cpu_jiffies "$SERVER_CPUS"); c1=$(cpu_jiffies "$CLIENT_CPUS")
  echo "$out $s0 $s1 $c0 $c1" | awk -v hz="$(getconf CLK_TCK)" '{
      us = ($3 > 0) ? ($6 - $4) / hz * 1e6 / $3 : 0
      client = ($11 > $9) ? 100 * ($10 - $8) / ($11 - $9) : 0
      printf "%s %s %.2f %.0f\n", $1, $2, us, client }'
}

if [ -n "${HOLD:-}" ]; then
  # Everything up for HOLD seconds, for measuring by hand.
  echo "router pid $router_pid: http $R_HTTP https $R_HTTPS dns $R_DNS; nginx: http $N_HTTP https $N_HTTPS dns $N_DNS"
  sleep "$HOLD" &
  wait $!
  exit 0
fi

if [ -n "${CALLGRIND:-}" ]; then
  # Instruction counts per request (user space): REQUESTS requests on one kept connection, sent
  # a hundred at a time, for the router and for nginx.
  REQUESTS=${REQUESTS:-20000}
  drive() {  # case port
    taskset -c "$CLIENT_CPUS" python3 - "$1" "$2" "$REQUESTS" <<'PY'
import socket, sys
case, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if case == "http":
    req = b"GET /some/path?q=1 HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: wrk\r\n\r\n"
else:
    body = b'{"method": "lookup", "parameters": {"local": "127.0.0.1", "qname": "www.example.com.", "qtype": "ANY", "real-remote": "127.0.0.1/32", "remote": "127.0.0.1", "zone-id": -1}}'
    req = b"POST /dns HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
s = socket.create_connection(("127.0.0.1", port))
for _ in range(n // 100):
    s.sendall(req * 100)
    got = 0
    buf = b""
    while got < 100:
        buf += s.recv(65536)
        while True:
            i = buf.find(b"\r\n\r\n")
            if i < 0:
                break
            length = 0
            for line in buf[:i].lower().split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
                if line.startswith(b"transfer-encoding:"):
                    length = -1
            if length < 0:  # nginx's echo answers are chunked: up to the last chunk
                end = buf.find(b"\r\n0\r\n\r\n", i)
                if end < 0:
                    break
                buf = buf[end + 7:]
            elif len(buf) < i + 4 + length:
                break
            else:
                buf = buf[i + 4 + length:]
            got += 1
PY
  }
  measure() {  # name pid http-port dns-port (runs as the user the server runs as)
    local name=$1 pid=$2 n=0 c port f total user=()
    [ "$name" = router ] && user=("${as_user[@]}")
    for c in http dns; do
      port=$3; [ "$c" = dns ] && port=$4
      "${user[@]}" callgrind_control -z "$pid" > /dev/null
      drive "$c" "$port"
      "${user[@]}" callgrind_control --dump="$c" "$pid" > /dev/null
    done
    for c in http dns; do
      n=$((n + 1))
      f=$(ls "$CALLGRIND".*"$pid".$n 2>/dev/null | head -1)
      total=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1; exit}')
      echo "$name $c: $total instructions for $REQUESTS requests, $(awk -v t="${total:-0}" -v n="$REQUESTS" 'BEGIN {printf "%.0f", t/n}') per request ($f)"
    done
  }
  measure router "$router_pid" "$R_HTTP" "$R_DNS"
  measure nginx "$nginx_pid" "$N_HTTP" "$N_DNS"
  exit 0
fi

if [ -n "${PERF:-}" ]; then
  perf record -F 999 -g -o "$PERF" -p "$router_pid" -- sleep "$DURATION" > /dev/null 2>&1 &
  perf_pid=$!
  run_wrk http "$R_HTTP" > /dev/null
  wait "$perf_pid" || true
fi

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {if (NR == 0) {print 0} else {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}}'; }
minmax() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rb_summary=""
echo "router and nginx ($WORKERS workers) on CPUs $SERVER_CPUS, wrk -t$THREADS -c$CONNECTIONS on $CLIENT_CPUS, $ROUNDS alternating rounds of ${DURATION}s"
echo "| case | router req/s | nginx req/s | ratio median (min-max) | router p99 ms | nginx p99 ms | p99 ratio median | server CPU µs per request, router vs nginx | client CPUs busy, router vs nginx rounds |"
echo "|---|---|---|---|---|---|---|---|---|"
for c in $CASES; do
  case $c in
    http) rp=$R_HTTP; np=$N_HTTP; bp=$B_HTTP ;;
    https) rp=$R_HTTPS; np=$N_HTTPS; bp=$B_HTTPS ;;
    dns) rp=$R_DNS; np=$N_DNS; bp=$B_DNS ;;
    *) echo "unknown case $c" >&2; exit 1 ;;
  esac
  r_rps=""; r_p99=""; n_rps=""; n_p99=""; ratios=""; p99s=""; r_us=""; n_us=""; r_cl=""; n_cl=""
  b_rps=""; b_p99=""; b_us=""; b_cl=""; b_ratios=""; b_p99s=""; rb_ratios=""; rb_us=""
  for i in $(seq "$ROUNDS"); do
    if [ -n "${BEFORE:-}" ]; then
      # router, before, nginx; the order rotates every round.
      for k in 0 1 2; do
        case $(((i + k) % 3)) in
          0) read -r a b e f < <(run_wrk "$c" "$rp") ;;
          1) read -r p q u v < <(run_wrk "$c" "$bp") ;;
          2) read -r x y g h < <(run_wrk "$c" "$np") ;;
        esac
      done
      b_rps+=" $p"; b_p99+=" $q"; b_us+=" $u"; b_cl+=" $v"
      b_ratios+=" $(ratio "$p" "$x")"; b_p99s+=" $(ratio "$q" "$y")"
      rb_ratios+=" $(ratio "$a" "$p")"; rb_us+=" $(ratio "$e" "$u")"
    elif [ $((i % 2)) -eq 1 ]; then
      read -r a b e f < <(run_wrk "$c" "$rp"); read -r x y g h < <(run_wrk "$c" "$np")
    else
      read -r x y g h < <(run_wrk "$c" "$np"); read -r a b e f < <(run_wrk "$c" "$rp")
    fi
    r_rps+=" $a"; r_p99+=" $b"; n_rps+=" $x"; n_p99+=" $y"
    r_us+=" $e"; n_us+=" $g"; r_cl+=" $f"; n_cl+=" $h"
    ratios+=" $(ratio "$a" "$x")"; p99s+=" $(ratio "$b" "$y")"
  done
  echo "| $c | $(echo "$r_rps" | median) | $(echo "$n_rps" | median) | $(echo "$ratios" | median) ($(echo "$ratios" | minmax)) | $(echo "$r_p99" | median) ($(echo "$r_p99" | minmax)) | $(echo "$n_p99" | median) ($(echo "$n_p99" | minmax)) | $(echo "$p99s" | median) | $(echo "$r_us" | median) vs $(echo "$n_us" | median) | $(echo "$r_cl" | median) % vs $(echo "$n_cl" | median) % |"
  if [ -n "${BEFORE:-}" ]; then
    echo "| $c, before | $(echo "$b_rps" | median) | $(echo "$n_rps" | median) | $(echo "$b_ratios" | median) ($(echo "$b_ratios" | minmax)) | $(echo "$b_p99" | median) ($(echo "$b_p99" | minmax)) | $(echo "$n_p99" | median) ($(echo "$n_p99" | minmax)) | $(echo "$b_p99s" | median) | $(echo "$b_us" | median) vs $(echo "$n_us" | median) | $(echo "$b_cl" | median) % vs $(echo "$n_cl" | median) % |"
    rb_summary+="$c: router / before req/s $(echo "$rb_ratios" | median) ($(echo "$rb_ratios" | minmax)), CPU per request $(echo "$rb_us" | median) ($(echo "$rb_us" | minmax)); "
  fi
done
if [ -n "${BEFORE:-}" ]; then echo "per-round ratios, router / before ($BEFORE): ${rb_summary}"; fi
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
