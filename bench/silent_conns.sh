#!/bin/bash
# Memory of connections that never send a byte, or only part of a TLS hello: CONNS TCP
# connections are opened to the real router's HTTPS listener, each sends what SEND names (nothing
# at first), they are held for a moment (well within the read time-out) and closed, ROUNDS
# times; then the same on its HTTP listener (silent), for comparison. With HANDSHAKE=1 the HTTPS
# connections complete a TLS handshake first (and then send nothing). A probe asks the HTTP
# listener over one kept-alive connection every 10 ms throughout; its slowest answer while the
# connections are opened and held, and in the seconds after their close (when the memory goes
# back), is printed beside the slowest while idle. Prints the serving processes' RSS (VmRSS)
# when idle, with the connections open and at AFTER seconds after their close, and the
# machine's load. The router is started without a bus (it keeps trying) and serves with the
# descriptor limit and -concurrency the connections need. SERVER=nginx measures nginx (as the
# packages give it) the same way instead: an HTTP and an HTTPS server (the same certificate)
# answering 404, as many workers as ROUTER_CPUS names CPUs, pinned to them; its RSS is that of
# the master and its workers together.
#   bench/silent_conns.sh [router binary]
# Environment: CONNS (10000), ROUNDS (1), AFTER ("1 5 10 30": seconds after the close),
# LISTENERS ("HTTPS HTTP": which, in this order), HANDSHAKE (unset), ROUTER_CPUS (0-7),
# SEND ("none": what each HTTPS connection sends, rounds for each word in turn: none; byte, the
# single byte 0x16; six, the first six bytes of a ClientHello; announce, a record header
# announcing 16 KiB and 100 bytes of a hello; zerolen, a record header announcing 512 bytes and
# a hello header of length 0 in it; hello, a whole ClientHello of the script's own TLS library;
# hellojunk, a whole ClientHello and 100 bytes of garbage after it), SERVER (router or nginx),
# FLOOD (unset; 1: instead of the rounds, CONNS connections each send what SEND names (hello or
# hellojunk) as fast as they can be opened, while a client makes a new TLS handshake every
# 20 ms from 2 s before the flood to FLOOD_SECONDS (10) after its last connection; prints the
# slowest handshakes before the flood, while it is sent and once it is queued), PROBE_FROM (the
# address that client connects from: 127.0.0.1, the flood's, unless given).
set -euo pipefail
ROUTER=${1:-build/src/router/corvane-router}
CONNS=${CONNS:-10000}
ROUNDS=${ROUNDS:-1}
AFTER=${AFTER:-1 5 10 30}
LISTENERS=${LISTENERS:-HTTPS HTTP}
ROUTER_CPUS=${ROUTER_CPUS:-0-7}
SEND=${SEND:-none}
SERVER=${SERVER:-router}

# The router and this script's client each hold CONNS descriptors and a few more.
ulimit -n $((CONNS + 1024))

tmp=$(mktemp -d /tmp/silent-bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HTTP=$(free_port)
HTTPS=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench.example \
  -days 1 -keyout "$tmp/server.key" -out "$tmp/server.crt" 2>/dev/null
mkdir -p "$tmp/dir"
user=()
if [ "$(id -u)" = 0 ]; then
  # Started as root, the router runs again as this user (and is measured as that child).
  chmod 755 "$tmp"
  chown -R nobody:nogroup "$tmp/dir"
  user=(-user=nobody -group=nogroup)
fi
if [ "$SERVER" = nginx ]; then
  workers=$(taskset -c "$ROUTER_CPUS" nproc)
  nginx_user=
  if [ "$(id -u)" = 0 ]; then nginx_user="user nobody nogroup;"; fi
  mkdir -p "$tmp/nginx"
  cat > "$tmp/nginx.conf" <<CONF
$nginx_user
worker_processes $workers;
worker_rlimit_nofile $((CONNS * 2 + 1024));
pid $tmp/nginx.pid;
error_log $tmp/router.log error;
daemon off;
events { worker_connections $((CONNS * 2 + 1024)); }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$HTTP; location / { return 404; } }
  server {
    listen 127.0.0.1:$HTTPS ssl;
    ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    location / { return 404; }
  }
}
CONF
  chmod 755 "$tmp"
  taskset -c "$ROUTER_CPUS" nginx -p "$tmp/nginx" -e "$tmp/router.log" -c "$tmp/nginx.conf" \
    > "$tmp/nginx.out" 2>&1 &
  pid=$!
else
  taskset -c "$ROUTER_CPUS" "$ROUTER" -base-dir="$tmp/dir" -router-name=bench \
    -nats-server=nats://127.0.0.1:1 -cert="$tmp/server.crt" -key="$tmp/server.key" -log=error \
    -http-host=127.0.0.1 -http-port="$HTTP" -https-routing -https-host=127.0.0.1 \
    -https-port="$HTTPS" -concurrency=$((CONNS * 2)) "${user[@]}" > "$tmp/router.log" 2>&1 &
  pid=$!
fi

LOG="$tmp/router.log" HANDSHAKE=${HANDSHAKE:-} SERVER=$SERVER FLOOD=${FLOOD:-} \
  FLOOD_SECONDS=${FLOOD_SECONDS:-10} PROBE_FROM=${PROBE_FROM:-127.0.0.1} python3 - "$pid" "$HTTP" "$HTTPS" \
  "$CONNS" "$ROUNDS" "$AFTER" "$LISTENERS" "$SEND" <<'PY'
import os, socket, ssl, sys, threading, time

parent, http, https, conns, rounds = (int(a) for a in sys.argv[1:6])
after = [int(a) for a in sys.argv[6].split()]
listeners = [(name, {"HTTP": http, "HTTPS": https}[name]) for name in sys.argv[7].split()]
sends = sys.argv[8].split()
nginx = os.environ["SERVER"] == "nginx"

# What an HTTPS connection sends. "six": a record header (a hello of 244 bytes) and the
# handshake type ClientHello; "announce": a record header announcing 16 KiB, the hello's header
# (16,380 bytes) and 96 more bytes of it.
payloads = {
    "none": b"",
    "byte": b"\x16",
    "six": bytes.fromhex("16030100f401"),
    "announce": bytes.fromhex("160301400001003ffc") + bytes(96),
    "zerolen": bytes.fromhex("160301020001000000"),
}

def client_hello():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = c.wrap_bio(incoming, outgoing, server_hostname="bench.example")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

payloads["hello"] = client_hello()
payloads["hellojunk"] = payloads["hello"] + bytes(range(100))

def children(p):
    try:
        return [int(k) for k in open(f"/proc/{p}/task/{p}/children").read().split()]
    except OSError:
        return []

def router():
    # The process that serves: the re-executed child when the router dropped root; nginx's
    # master (its workers are counted with it).
    if nginx:
        for _ in range(100):
            if children(parent):
                return parent
            time.sleep(0.1)
        sys.exit("no nginx workers: " + open(os.environ["LOG"]).read()[-2000:])
    for _ in range(100):
        try:
            kids = open(f"/proc/{parent}/task/{parent}/children").read().split()
        except OSError:
            kids = []
        if kids:
            return int(kids[0])
        if os.getuid() != 0:
            return parent
        time.sleep(0.1)
    sys.exit("no router process")

def own_rss(p):
    for line in open(f"/proc/{p}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

def serving(p):
    return [p] + (children(p) if nginx else [])

def rss(p):
    return sum(own_rss(q) for q in serving(p))

def descriptors(p):
    return sum(len(os.listdir(f"/proc/{q}/fd")) for q in serving(p))

def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} not open: " + open(os.environ["LOG"]).read()[-2000:])

def load():
    return open("/proc/loadavg").read().split()[0]

samples = []  # (monotonic time, seconds the probe's answer took)

def ask_once(c, ask):
    # One answer on `c`; False when the server ended the connection instead.
    c.sendall(ask)
    got = b""
    while b"\r\n\r\n" not in got:
        more = c.recv(65536)
        if not more:
            return False
        got += more
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
    while len(body) < length:
        body += c.recv(65536)
    return True

def probe():
    ask = b"GET /probe HTTP/1.1\r\nHost: probe.example\r\n\r\n"
    c = None
    while True:
        if c is None:
            # Again when the server ended the kept-alive connection (nginx after 1,000 requests).
            c = socket.create_connection(("127.0.0.1", http))
        t = time.monotonic()
        try:
            answered = ask_once(c, ask)
        except OSError:
            answered = False
        if not answered:
            c.close()
            c = None
            continue
        samples.append((t, time.monotonic() - t))
        time.sleep(0.01)

def slowest(since, until):
    return max((d for t, d in samples if since <= t < until), default=0.0) * 1000

handshake = os.environ.get("HANDSHAKE") == "1"
flood = os.environ.get("FLOOD") == "1"
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE

wait_port(http)
wait_port(https)
p = router()
threading.Thread(target=probe, daemon=True).start()
time.sleep(2)
base = descriptors(p)
server = "nginx" if nginx else "router"
print(f"{server} pid {p}, {conns} connections a round, load {load()} at the start")
if flood:
    # New TLS clients while CONNS connections send whole hellos as fast as they can be opened.
    shakes = []  # (monotonic start, seconds to a finished handshake, or None when it failed)
    stop = threading.Event()
    def new_clients():
        while not stop.is_set():
            t = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", https), timeout=10,
                                              source_address=(os.environ["PROBE_FROM"], 0)) as raw:
                    with tls.wrap_socket(raw):
                        shakes.append((t, time.monotonic() - t))
            except OSError:
                shakes.append((t, None))
            time.sleep(0.02)
    threading.Thread(target=new_clients, daemon=True).start()
    time.sleep(2)
    payload = payloads[sends[0]]
    idle = rss(p)
    start = time.monotonic()
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", https))
        s.sendall(payload)
        socks.append(s)
    sent = time.monotonic()
    time.sleep(int(os.environ["FLOOD_SECONDS"]))
    held = rss(p)
    stop.set()
    time.sleep(0.5)
    def worst(since, until):
        d = sorted(x for t, x in shakes if since <= t < until and x is not None)
        failed = sum(1 for t, x in shakes if since <= t < until and x is None)
        if not d:
            return "-", "-", failed
        return f"{d[-1] * 1000:.0f}", f"{d[len(d) // 2] * 1000:.1f}", failed
    before = worst(start - 2, start)
    burst = worst(start, sent)
    queued = worst(sent, sent + int(os.environ["FLOOD_SECONDS"]))
    print(f"new clients from {os.environ['PROBE_FROM']}, the flood from 127.0.0.1")
    print("| server | sends | flood sent in s | new handshakes | before: max / median ms | "
          "while the flood is sent: max / median ms | after, flood queued: max / median ms | "
          "failed | RSS idle / end MB |")
    print("|---|---|---|---|---|---|---|---|---|")
    print(f"| {server} | {sends[0]} | {sent - start:.1f} | {sum(1 for t, _ in shakes if t >= start)} | "
          f"{before[0]} / {before[1]} | {burst[0]} / {burst[1]} | {queued[0]} / {queued[1]} | "
          f"{burst[2] + queued[2]} | {idle:.1f} / {held:.1f} |", flush=True)
    for s in socks:
        s.close()
    print(f"load {load()} at the end")
    sys.exit(0)
print("| server | listener | sends | round | idle RSS MB | open RSS MB (+MB) | " +
      " | ".join(f"{a} s after close MB" for a in after) +
      " | after/idle | probe max ms idle / open / after close |")
print("|---|---|---|---|---|---|" + "---|" * len(after) + "---|---|")
plan = [(name, port, send) for name, port in listeners
        for send in (sends if port == https and not handshake else ["none"])]
for name, port, send in plan:
    if name == "HTTPS" and handshake:
        name = "HTTPS, handshake done"
    payload = payloads[send]
    for r in range(1, rounds + 1):
        idle = rss(p)
        quiet = slowest(time.monotonic() - 1, time.monotonic())
        socks = []
        start = time.monotonic()
        for _ in range(conns):
            s = socket.create_connection(("127.0.0.1", port))
            if port == https and handshake:
                s = tls.wrap_socket(s)
            elif payload:
                s.sendall(payload)
            socks.append(s)
        # All accepted (the server holds a descriptor for each), well within the read time-out.
        while descriptors(p) < base + conns and time.monotonic() - start < 20:
            time.sleep(0.05)
        time.sleep(1)
        held = rss(p)
        for s in socks:
            s.close()
        closed = time.monotonic()
        seen = []
        for a in after:
            time.sleep(max(0.0, closed + a - time.monotonic()))
            seen.append(rss(p))
        print(f"| {server} | {name} | {send} | {r} | {idle:.1f} | {held:.1f} (+{held - idle:.1f}) | " +
              " | ".join(f"{v:.1f}" for v in seen) + f" | {seen[-1] / idle:.2f} | " +
              f"{quiet:.1f} / {slowest(start, closed):.1f} / " +
              f"{slowest(closed, time.monotonic()):.1f} |", flush=True)
print(f"load {load()} at the end")
PY
