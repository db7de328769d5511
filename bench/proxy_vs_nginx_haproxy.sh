#!/usr/bin/env bash
# proxy_vs_nginx_haproxy.sh: our reverse-proxy engine (proxyengine/) against nginx and
# HAProxy, all three configured as plain reverse proxies to the same small upstream
# (nginx serving a 61-byte answer and a 1 MiB file): access logs off, upstream
# keep-alive on, the same number of worker threads, each proxy pinned to the same
# cores; the upstream and wrk run on other cores. All traffic stays on 127.0.0.1.
#
# Measures, each as the median of three wrk runs:
#   - small answers: requests/s and p99 latency, 64 keep-alive connections;
#   - 1 MiB answers: throughput, 16 keep-alive connections;
# and the engine's memory: RSS when idle, and per idle keep-alive connection.
# Targets: engine rps >= 1.0 x the better of nginx and HAProxy with a p99 no higher;
# 1 MiB throughput >= the better; idle RSS < 30 MB; < 20 KB per idle connection.
#
# Settings (environment): THREADS (proxy threads, default 2), DURATION (seconds per run,
# default 10), BASE_PORT (default 28480), IDLE_CONNECTIONS (default 2000).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

THREADS=${THREADS:-2}
DURATION=${DURATION:-10}
BASE_PORT=${BASE_PORT:-28480}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-2000}
UP_PORT=$BASE_PORT
ENGINE_PORT=$((BASE_PORT + 1))
NGINX_PORT=$((BASE_PORT + 2))
HAPROXY_PORT=$((BASE_PORT + 3))

cores=$(nproc)
if [ "$cores" -lt $((THREADS + 4)) ]; then
  echo "proxy_vs_nginx_haproxy: needs $((THREADS + 4)) cores, have $cores" >&2
  exit 1
fi
proxy_cpus="0-$((THREADS - 1))"
upstream_cpus="$THREADS-$((THREADS + 1))"
wrk_cpus="$((THREADS + 2))-$((THREADS + 3))"

# Tools from Debian when missing.
missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v haproxy >/dev/null 2>&1 || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v curl >/dev/null 2>&1 || missing+=(curl)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
install_packages "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)

cmake --build build --target proxen_bench_server >/dev/null
ENGINE=build/bench/proxen_bench_server

start_scratch
chmod 755 "$work"  # nginx workers (user nobody) read the 1 MiB file from here

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/small"; then return 0; fi
    sleep 0.1
  done
  echo "proxy_vs_nginx_haproxy: nothing answers on port $1" >&2
  return 1
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A run that got error answers measures nothing: stop.
check_run() {
  if grep -q "Non-2xx" "$1"; then
    echo "proxy_vs_nginx_haproxy: error answers in $(basename "$1"):" >&2
    cat "$1" >&2
    exit 1
  fi
}


# wrk's latency and transfer figures in milliseconds and MB/s.
to_ms() { awk '{v = $1; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}'; }
to_mbs() { awk '{v = $1; if (v ~ /GB$/) {sub(/GB$/, "", v); v *= 1024} else if (v ~ /MB$/) {sub(/MB$/, "", v)} else if (v ~ /KB$/) {sub(/KB$/, "", v); v /= 1024}; print v}'; }

# Three runs of small answers: prints "rps p99ms" (medians).
load_small() {
  local port=$1 rps=() p99=()
  taskset -c "$wrk_cpus" wrk -t2 -c64 -d2s "http://127.0.0.1:$port/small" >/dev/null
  for i in 1 2 3; do
    taskset -c "$wrk_cpus" wrk -t2 -c64 -d"${DURATION}s" --latency "http://127.0.0.1:$port/small" >"$work/small-$port-$i.txt"
    check_run "$work/small-$port-$i.txt"
    rps+=("$(awk '/Requests\/sec:/ {print $2}' "$work/small-$port-$i.txt")")
    p99+=("$(awk '$1 == "99%" {print $2}' "$work/small-$port-$i.txt" | to_ms)")
  done
  echo "$(printf '%s\n' "${rps[@]}" | median) $(printf '%s\n' "${p99[@]}" | median)"
}

# Three runs of 1 MiB answers: prints MB/s (median).
load_big() {
  local port=$1 mbs=()
  for i in 1 2 3; do
    taskset -c "$wrk_cpus" wrk -t2 -c16 -d"${DURATION}s" "http://127.0.0.1:$port/big" >"$work/big-$port-$i.txt"
    check_run "$work/big-$port-$i.txt"
    mbs+=("$(awk '/Transfer\/sec:/ {print $2}' "$work/big-$port-$i.txt" | to_mbs)")
  done
  printf '%s\n' "${mbs[@]}" | median
}

# --- the upstream: nginx on its own cores ---
head -c 1048576 /dev/urandom >"$work/big.bin"
chmod 644 "$work/big.bin"
cat >"$work/upstream.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/upstream.pid;
error_log $work/upstream-error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  default_type text/plain;
  sendfile on;
  server {
    listen 127.0.0.1:$UP_PORT;
    location = /small { return 200 "Hello, World! This is the upstream answering a small request."; }
    location = /big { alias $work/big.bin; }
  }
}
CONF
taskset -c "$upstream_cpus" "$NGINX" -p "$work" -e "$work/upstream-error.log" -c "$work/upstream.conf" &
pids+=($!)
wait_port "$UP_PORT"

# --- the engine ---
taskset -c "$proxy_cpus" "$ENGINE" --listen "127.0.0.1:$ENGINE_PORT" \
  --upstream "http://127.0.0.1:$UP_PORT" --threads "$THREADS" >"$work/engine.log" 2>&1 &
engine_pid=$!
pids+=("$engine_pid")
wait_port "$ENGINE_PORT"
rss_idle_kb=$(ps -o rss= -p "$engine_pid" | tr -d ' ')
# Idle keep-alive connections: each sends one request, reads its answer, then idles.
python3 - "$ENGINE_PORT" "$IDLE_CONNECTIONS" "$engine_pid" >"$work/idle.txt" <<'PY'
import socket, sys, time, resource
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
warm = []
for _ in range(64):  # let the engine reach its steady state first
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /small HTTP/1.1\r\nHost: bench\r\n\r\n")
    s.recv(4096)
    warm.append(s)
time.sleep(0.5)
before = rss()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /small HTTP/1.1\r\nHost: bench\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(4096)
time.sleep(0.5)
after = rss()
print(before, after, count)
PY
read -r rss_before rss_after idle_count <"$work/idle.txt"
engine_small=$(load_small "$ENGINE_PORT")
engine_big=$(load_big "$ENGINE_PORT")
stop "$engine_pid"

# --- nginx as a reverse proxy ---
cat >"$work/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  upstream up { server 127.0.0.1:$UP_PORT; keepalive 128; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
taskset -c "$proxy_cpus" "$NGINX" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$NGINX_PORT"
nginx_small=$(load_small "$NGINX_PORT")
nginx_big=$(load_big "$NGINX_PORT")
stop "$nginx_pid"

# --- HAProxy as a reverse proxy ---
cat >"$work/haproxy.cfg" <<CONF
global
  nbthread $THREADS
  maxconn 4000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option http-keep-alive
  http-reuse always
frontend fe
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend be
backend be
  server up 127.0.0.1:$UP_PORT
CONF
taskset -c "$proxy_cpus" "$HAPROXY" -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
wait_port "$HAPROXY_PORT"
haproxy_small=$(load_small "$HAPROXY_PORT")
haproxy_big=$(load_big "$HAPROXY_PORT")
stop "$haproxy_pid"

read -r e_rps e_p99 <<<"$engine_small"
read -r n_rps n_p99 <<<"$nginx_small"
read -r h_rps h_p99 <<<"$haproxy_small"
echo "proxies: $THREADS threads on cpus $proxy_cpus; upstream nginx on cpus $upstream_cpus; wrk on cpus $wrk_cpus; ${DURATION}s runs, median of 3"
printf '%-10s %12s %10s %14s\n' proxy "small rps" "p99 ms" "1MiB MB/s"
printf '%-10s %12s %10s %14s\n' engine "$e_rps" "$e_p99" "$engine_big"
printf '%-10s %12s %10s %14s\n' nginx "$n_rps" "$n_p99" "$nginx_big"
printf '%-10s %12s %10s %14s\n' haproxy "$h_rps" "$h_p99" "$haproxy_big"
awk -v er="$e_rps" -v ep="$e_p99" -v eb="$engine_big" -v nr="$n_rps" -v np="$n_p99" -v nb="$nginx_big" \
    -v hr="$h_rps" -v hp="$h_p99" -v hb="$haproxy_big" \
    -v idle="$rss_idle_kb" -v before="$rss_before" -v after="$rss_after" -v count="$idle_count" 'BEGIN {
  if (hr > nr) { br = hr; bp = hp; bn = "haproxy" } else { br = nr; bp = np; bn = "nginx" }
  bb = (hb > nb) ? hb : nb
  lp = (hp < np) ? hp : np
  printf "rps ratio engine/%s: %.2f (target >= 1.00): %s\n", bn, er / br, (er >= br ? "met" : "NOT met")
  printf "p99 engine %.2f ms vs the lower of nginx and haproxy %.2f ms (target: no higher): %s\n", ep, lp, (ep <= lp ? "met" : "NOT met")
  printf "1 MiB throughput ratio engine/better: %.2f (target >= 1.00): %s\n", eb / bb, (eb >= bb ? "met" : "NOT met")
  printf "engine RSS idle: %.1f MB (target < 30): %s\n", idle / 1024, (idle < 30 * 1024 ? "met" : "NOT met")
  per = (after - before) * 1024 / count
  printf "engine memory per idle keep-alive connection: %.1f KB over %d connections (target < 20): %s\n", per / 1024, count, (per < 20 * 1024 ? "met" : "NOT met")
}'
