#!/usr/bin/env bash
# proxyengine_h2.sh: HTTP/2 and gRPC through the engine, in one run, loaded by h2load over
# loopback:
#   1. gRPC unary calls through the engine (h2c in, h2c out) against the same calls made
#      directly to the gRPC++ upstream (target: engine >= 0.7 x direct);
#   2. the engine against nghttpx, both as h2c reverse proxies to that upstream with the
#      same worker threads pinned to the same cores (target: engine >= 1.0 x nghttpx).
# Each figure is the median of ROUNDS runs; the proxies are loaded in alternating rounds.
#
# Settings (environment): THREADS (proxy threads, default 2), UPSTREAM_CPUS (default 2),
# LOAD_THREADS (h2load threads, default 2), CLIENTS (default 16), STREAMS (concurrent
# streams per client, default 16), REQUESTS (per run, default 200000), ROUNDS (default 3),
# PORT (default 18090).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

THREADS=${THREADS:-2}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2}
LOAD_THREADS=${LOAD_THREADS:-2}
CLIENTS=${CLIENTS:-16}
STREAMS=${STREAMS:-16}
REQUESTS=${REQUESTS:-200000}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18090}
UP_PORT=$PORT
ENGINE_PORT=$((PORT + 1))
NGHTTPX_PORT=$((PORT + 2))

cores=$(nproc)
need=$((THREADS + UPSTREAM_CPUS + LOAD_THREADS))
if [ "$need" -gt "$cores" ]; then
  echo "proxyengine_h2: needs $need cores, have $cores" >&2
  exit 1
fi
proxy_cpus="0-$((THREADS - 1))"
up_cpus="$THREADS-$((THREADS + UPSTREAM_CPUS - 1))"
load_cpus="$((THREADS + UPSTREAM_CPUS))-$((need - 1))"

missing=()
command -v h2load >/dev/null 2>&1 || missing+=(nghttp2-client)
command -v nghttpx >/dev/null 2>&1 || [ -x /usr/sbin/nghttpx ] || missing+=(nghttp2-proxy)
install_packages "${missing[@]}"
NGHTTPX=$(command -v nghttpx || echo /usr/sbin/nghttpx)

cmake --build build --target proxen_bench_server grpc_echo_server >/dev/null

start_scratch

# One gRPC message: EchoRequest{text: "hello"} behind the 5-byte length prefix.
printf '\x00\x00\x00\x00\x07\x0a\x05hello' >"$work/call.bin"

taskset -c "$up_cpus" build/bench/grpc_echo_server "$UP_PORT" &
pids+=($!)
taskset -c "$proxy_cpus" build/bench/proxen_bench_server --listen "127.0.0.1:$ENGINE_PORT" \
  --upstream "h2c://127.0.0.1:$UP_PORT" --threads "$THREADS" 2>"$work/engine.log" &
pids+=($!)
taskset -c "$proxy_cpus" "$NGHTTPX" --frontend="127.0.0.1,$NGHTTPX_PORT;no-tls" \
  --backend="127.0.0.1,$UP_PORT;;proto=h2" --workers="$THREADS" --no-ocsp --conf=/dev/null \
  --accesslog-file=/dev/null --errorlog-file="$work/nghttpx.log" \
  --backend-connections-per-host=8 --frontend-http2-max-concurrent-streams=1000 &
pids+=($!)

# Requests/sec of one h2load run of gRPC unary calls (fails the script when calls fail).
load() {
  local port=$1 n=$2
  taskset -c "$load_cpus" h2load -n "$n" -c "$CLIENTS" -m "$STREAMS" -t "$LOAD_THREADS" \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/call.bin" \
    "http://127.0.0.1:$port/ovtest.echo.Echo/Unary" >"$work/h2load-$port.txt"
  local ok
  ok=$(awk '/^status codes:/ {print $3}' "$work/h2load-$port.txt")
  if [ "$ok" != "$n" ]; then
    echo "proxyengine_h2: port $port answered $ok of $n calls with 2xx" >&2
    cat "$work/h2load-$port.txt" >&2
    exit 1
  fi
  awk '/^finished in/ {print $4}' "$work/h2load-$port.txt"
}

for port in "$UP_PORT" "$ENGINE_PORT" "$NGHTTPX_PORT"; do
  for _ in $(seq 1 100); do
    if h2load -n 1 -c 1 -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/call.bin" \
        "http://127.0.0.1:$port/ovtest.echo.Echo/Unary" 2>/dev/null | grep -q '1 succeeded'; then
      break
    fi
    sleep 0.1
  done
done


direct=() engine=() nghttpx=()
for port in "$UP_PORT" "$ENGINE_PORT" "$NGHTTPX_PORT"; do load "$port" 20000 >/dev/null; done  # warm-up
for round in $(seq 1 "$ROUNDS"); do
  direct+=("$(load "$UP_PORT" "$REQUESTS")")
  engine+=("$(load "$ENGINE_PORT" "$REQUESTS")")
  nghttpx+=("$(load "$NGHTTPX_PORT" "$REQUESTS")")
done
d=$(echo "${direct[*]}" | median)
e=$(echo "${engine[*]}" | median)
x=$(echo "${nghttpx[*]}" | median)
echo "gRPC unary calls/s (h2load -c $CLIENTS -m $STREAMS, proxies on $THREADS cores, upstream on $UPSTREAM_CPUS)"
echo "  direct to the gRPC++ upstream: $d"
echo "  through the engine:            $e"
echo "  through nghttpx:               $x"
awk -v e="$e" -v d="$d" -v x="$x" 'BEGIN {
  printf "  engine / direct  = %.2f (target >= 0.70)\n", e / d
  printf "  engine / nghttpx = %.2f (target >= 1.00)\n", e / x
}'
