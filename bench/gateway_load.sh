#!/usr/bin/env bash
# Load run against the gateway's GET routes, next to a static nginx serving the
# same bytes, and the executable's start-up time to a listening port with a
# realistic stored configuration.
#
#   bench/gateway_load.sh [build dir, default build/release]
#
# Needs wrk (scripts/install-deps). nginx is only the yardstick: install it by
# hand (apt-get install nginx-light); without it that half is skipped.
# Environment: DURATION (default 10s), GW_PORT (19527), NGINX_PORT (19528),
# STARTS (start-up samples, default 15).
set -euo pipefail

BUILD=${1:-build/release}
DURATION=${DURATION:-10s}
GW_PORT=${GW_PORT:-19527}
NGINX_PORT=${NGINX_PORT:-19528}
STARTS=${STARTS:-15}
VELMORA=$BUILD/velmora
PREPARE=$BUILD/bench/bench_gateway

command -v wrk >/dev/null || { echo "gateway_load: wrk is missing (scripts/install-deps)"; exit 1; }
[ -x "$VELMORA" ] && [ -x "$PREPARE" ] || { echo "gateway_load: build velmora and bench_gateway first"; exit 1; }

WORK=$(mktemp -d)
GW_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$GW_PID" ] && kill "$GW_PID" 2>/dev/null && wait "$GW_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME=$WORK/home
"$PREPARE" --prepare "$HOME/.velmora/velmora.db" "$GW_PORT"

now_us() { date +%s%6N; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Start-up to listening: process start until the port accepts a connection.
starts=()
for _ in $(seq "$STARTS"); do
  t0=$(now_us)
  "$VELMORA" >/dev/null &
  pid=$!
  until listening "$GW_PORT"; do sleep 0.0005; done
  t1=$(now_us)
  starts+=($(( t1 - t0 )))
  kill -TERM "$pid"; wait "$pid" || true
done
median_start=$(printf '%s\n' "${starts[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
awk -v n="$STARTS" -v us="$median_start" \
  'BEGIN {printf "start-up to listening (%d runs, 36 models, 250 events, 1080 samples): median %.1f ms\n", n, us / 1000}'

"$VELMORA" >/dev/null &
GW_PID=$!
until listening "$GW_PORT"; do sleep 0.01; done
HEALTH=$(curl -s "http://127.0.0.1:$GW_PORT/health")
MODELS=$(curl -s "http://127.0.0.1:$GW_PORT/v1/models")

if command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; then
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/www"
  # The same bytes as static files.
  printf '%s' "$HEALTH" >"$WORK/nginx/www/health.json"
  printf '%s' "$MODELS" >"$WORK/nginx/www/models.json"
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    default_type application/json;
    location = /health { alias $WORK/nginx/www/health.json; }
    location = /v1/models { alias $WORK/nginx/www/models.json; }
  }
}
CONF
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  until listening "$NGINX_PORT"; do
    kill -0 "$NGINX_PID" 2>/dev/null || { echo "gateway_load: nginx did not start; skipping it"; NGINX_PID=""; break; }
    sleep 0.01
  done
fi

# One wrk run: prints "rps p50 p99".
run_wrk() {
  local url=$1 conns=$2 threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$conns" -d"$DURATION" --latency "$url" | awk '
    /Requests\/sec/ {rps=$2}
    $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    END {printf "%s %s %s\n", rps, p50, p99}'
}

printf '\n%-10s %-6s %-8s %12s %10s %10s\n' target route conns "req/s" p50 p99
for route in /health /v1/models; do
  for conns in 1 16 128; do
    read -r rps p50 p99 < <(run_wrk "http://127.0.0.1:$GW_PORT$route" "$conns")
    printf '%-10s %-10s %-4s %12s %10s %10s\n' velmora "$route" "$conns" "$rps" "$p50" "$p99"
    if [ -n "$NGINX_PID" ]; then
      read -r rps p50 p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT$route" "$conns")
      printf '%-10s %-10s %-4s %12s %10s %10s\n' nginx "$route" "$conns" "$rps" "$p50" "$p99"
    fi
  done
done
