#!/usr/bin/env bash
# web_vs_nginx.sh: requests per second of our HTTP framework (commons/pkg/web) against
# nginx, both answering a small GET on keep-alive connections with the same number of
# worker threads, access logs off, pinned to the same cores, loaded by wrk from other
# cores over loopback. Prints both figures and the ratio (target: ours >= 0.8 x nginx).
#
# The two servers are loaded in alternating rounds and each figure is the median of its
# rounds, so that a change of background load hits both alike.
#
# Settings (environment): THREADS (server threads, default 2), WRK_THREADS (default 4),
# CONNECTIONS (default 64), DURATION (seconds per run, default 5), ROUNDS (default 3),
# PORT (default 18080).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

THREADS=${THREADS:-2}
WRK_THREADS=${WRK_THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18080}
NGINX_PORT=$((PORT + 1))

cores=$(nproc)
if [ $((THREADS + WRK_THREADS)) -gt "$cores" ]; then
  echo "web_vs_nginx: needs $((THREADS + WRK_THREADS)) cores, have $cores" >&2
  exit 1
fi
server_cpus="0-$((THREADS - 1))"
wrk_cpus="$THREADS-$((THREADS + WRK_THREADS - 1))"

# Tools: nginx and wrk from Debian when missing.
missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
install_packages "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake --build build --target web_bench_server >/dev/null
SERVER=build/bench/web_bench_server

start_scratch

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "web_vs_nginx: nothing answers on port $1" >&2
  return 1
}

# Requests/sec of one wrk run against a port (after a short warm-up).
load() {
  taskset -c "$wrk_cpus" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$1/" >/dev/null
  taskset -c "$wrk_cpus" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$1/" \
    | tee "$work/wrk-$1.txt" | awk '/Requests\/sec:/ {print $2}'
}


cat >"$work/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  default_type text/plain;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "Hello, World!"; }
  }
}
CONF

# Both servers run for the whole measurement, pinned to the same cores; only the one
# being loaded does any work.
taskset -c "$server_cpus" "$SERVER" --port "$PORT" --threads "$THREADS" >"$work/ours.log" 2>&1 &
pids+=($!)
taskset -c "$server_cpus" "$NGINX" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$PORT"
wait_port "$NGINX_PORT"

ours_runs=""
nginx_runs=""
for _ in $(seq 1 "$ROUNDS"); do
  ours_runs="$ours_runs $(load "$PORT")"
  nginx_runs="$nginx_runs $(load "$NGINX_PORT")"
done
ours=$(echo "$ours_runs" | median)
theirs=$(echo "$nginx_runs" | median)

echo "server threads: $THREADS (cpus $server_cpus), wrk: $WRK_THREADS threads (cpus $wrk_cpus), $CONNECTIONS connections, ${DURATION}s"
echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///')  requests/s: $theirs  (rounds:$nginx_runs)"
echo "ov web      requests/s: $ours  (rounds:$ours_runs)"
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  r = a / b; printf "ratio ov/nginx: %.2f (target >= 0.80): %s\n", r, (r >= 0.8 ? "met" : "NOT met") }'
