#!/bin/bash
# DNS through PowerDNS, three ways in one run, and the DNS backend alone:
#   (a) pdns_server with the bind backend serving the same records (the ceiling);
#   (b) pdns_server with the remote backend against nginx answering fixed JSON (a backend that
#       costs nothing);
#   (c) pdns_server with the remote backend against the router's DNS backend
#       (build/bench/frontends_bench --serve, one rule with three healthy endpoints).
# (b) and (c) use the same PowerDNS settings: caches off, zone-cache-refresh-interval=0,
# distributor-threads=$PDNS_DISTRIBUTORS, receiver-threads=$PDNS_RECEIVERS.
# Then the backend alone: wrk with a Lua script posting PowerDNS's calls (SOA and ANY of the
# routed name, as PowerDNS mixes them) at the router and at nginx with the fixed JSON.
# Pinning: PowerDNS and the backends on $SERVER_CPUS, dnsperf and wrk on $CLIENT_CPUS.
#
# Usage: bench/dns_bench.sh [build dir]   (DURATION=10 PDNS_DISTRIBUTORS=32 ...)
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-10}
PDNS_DISTRIBUTORS=${PDNS_DISTRIBUTORS:-32}
PDNS_RECEIVERS=${PDNS_RECEIVERS:-2}
BACKEND_THREADS=${BACKEND_THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-0-3}
BACKEND_CPUS=${BACKEND_CPUS:-4-5}
CLIENT_CPUS=${CLIENT_CPUS:-6-7}
CLIENTS=${CLIENTS:-64}

DIR=$(mktemp -d /tmp/helmix-dnsbench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}" $(cat "$DIR/pdns.pids" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

SOA_JSON='{"result":[{"qtype":"SOA","qname":"www.example.com.","content":"router.example.net. hostmaster.example.net. 1 14400 3600 604800 300","ttl":60,"zone-id":-1}]}'
ANY_JSON='{"result":[{"qtype":"A","qname":"www.example.com.","content":"192.0.2.11","ttl":60},{"qtype":"A","qname":"www.example.com.","content":"192.0.2.21","ttl":60},{"qtype":"NS","qname":"www.example.com.","content":"ns1.example.net.","ttl":3600}]}'

# ---- the backends ----
NGINX_PORT=$(freeport)
mkdir -p "$DIR/nginx"
cat > "$DIR/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes $BACKEND_THREADS;
daemon off;
pid $DIR/nginx/nginx.pid;
error_log $DIR/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_buffer_size 64k;
  keepalive_requests 100000000;
  map \$request_body \$answer {
    "~\"qtype\": ?\"SOA\"" '$SOA_JSON';
    default '$ANY_JSON';
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      echo_read_request_body;
      echo -n \$answer;
    }
  }
}
EOF
taskset -c "$BACKEND_CPUS" nginx -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf" &
PIDS+=($!)

coproc ROUTER { taskset -c "$BACKEND_CPUS" "$BUILD/bench/frontends_bench" --serve 0 0 "$BACKEND_THREADS"; }
PIDS+=($ROUTER_PID)
read -r ready ROUTER_DNS ROUTER_HTTP <&"${ROUTER[0]}"
[ "$ready" = ready ] || { echo "router bench server did not start"; exit 1; }

# ---- PowerDNS ----
pdns() {  # name, then extra settings lines
  local name=$1; shift
  local port; port=$(freeport)
  mkdir -p "$DIR/$name"
  {
    echo "local-address=127.0.0.1"
    echo "local-port=$port"
    echo "socket-dir=$DIR/$name"
    echo "guardian=no"; echo "daemon=no"; echo "disable-syslog=yes"; echo "write-pid=no"
    echo "loglevel=3"; echo "security-poll-suffix="
    echo "cache-ttl=0"; echo "negquery-cache-ttl=0"; echo "query-cache-ttl=0"
    echo "zone-cache-refresh-interval=0"; echo "edns-subnet-processing=yes"
    echo "distributor-threads=$PDNS_DISTRIBUTORS"; echo "receiver-threads=$PDNS_RECEIVERS"
    printf '%s\n' "$@"
  } > "$DIR/$name/pdns.conf"
  taskset -c "$SERVER_CPUS" /usr/sbin/pdns_server --config-dir="$DIR/$name" > "$DIR/$name/log" 2>&1 &
  echo $! >> "$DIR/pdns.pids"  # this runs in a subshell: the pids are collected from the file
  for _ in $(seq 100); do
    grep -q "ready to distribute" "$DIR/$name/log" 2>/dev/null && break
    sleep 0.1
  done
  echo "$port"
}

cat > "$DIR/example.zone" <<'EOF'
$ORIGIN www.example.com.
@ 60 IN SOA router.example.net. hostmaster.example.net. 1 14400 3600 604800 300
@ 3600 IN NS ns1.example.net.
@ 60 IN A 192.0.2.11
@ 60 IN A 192.0.2.21
EOF
echo "zone \"www.example.com.\" { type master; file \"$DIR/example.zone\"; };" > "$DIR/named.conf"

BIND_PORT=$(pdns bind "launch=bind" "bind-config=$DIR/named.conf")
REMOTE="post=1,post_json=1,timeout=5000"
CANNED_PORT=$(pdns canned "launch=remote" "remote-connection-string=http:url=http://127.0.0.1:$NGINX_PORT/dns,$REMOTE")
ROUTED_PORT=$(pdns routed "launch=remote" "remote-connection-string=http:url=http://127.0.0.1:$ROUTER_DNS/dns,$REMOTE")

for _ in $(seq 50); do
  dig @127.0.0.1 -p "$ROUTED_PORT" +short www.example.com A | grep -q 192.0.2 && break
  sleep 0.1
done
for p in $BIND_PORT $CANNED_PORT $ROUTED_PORT; do
  [ -n "$(dig @127.0.0.1 -p "$p" +short www.example.com A)" ] || { echo "no answer on port $p"; exit 1; }
done

for _ in $(seq 1000); do echo "www.example.com A"; done > "$DIR/queries"
qps() {  # port
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$1" -d "$DIR/queries" -l "$DURATION" \
    -c "$CLIENTS" -T 2 -q 2000 2>/dev/null | awk '/Queries per second/ {print $4}'
}
A=$(qps "$BIND_PORT")
B=$(qps "$CANNED_PORT")
C=$(qps "$ROUTED_PORT")
echo "PowerDNS (distributor-threads=$PDNS_DISTRIBUTORS, receiver-threads=$PDNS_RECEIVERS, caches off), dnsperf $DURATION s, $CLIENTS clients:"
printf '  (a) bind backend           %10.0f qps\n' "$A"
printf '  (b) remote -> nginx canned %10.0f qps\n' "$B"
printf '  (c) remote -> router       %10.0f qps   (c)/(b) = %.2f\n' "$C" "$(echo "$C / $B" | bc -l)"

# ---- the backend alone ----
rps() {  # port
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c 64 -d "${DURATION}s" --latency -s "$(dirname "$0")/dns_calls.lua" \
    "http://127.0.0.1:$1/dns" | awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}'
}
read -r NR NP <<< "$(rps "$NGINX_PORT")"
read -r RR RP <<< "$(rps "$ROUTER_DNS")"
echo "Backend alone (wrk -t2 -c64, SOA and ANY calls alternating, $BACKEND_THREADS threads each on $BACKEND_CPUS):"
printf '  nginx fixed JSON  %10.0f req/s  p99 %s\n' "$NR" "$NP"
printf '  router backend    %10.0f req/s  p99 %s   router/nginx = %.2f\n' "$RR" "$RP" "$(echo "$RR / $NR" | bc -l)"
