#!/usr/bin/env bash
# The latency tail of logged requests (bench_log_tail): on a fresh database,
# Chat JSON at 16 connections for three successive 10 s runs (p50, p99 and
# p99.9 of each, and the database's size), then an open-loop run at 200 req/s
# with p50/p99/p99.9 added over calling the upstream directly.
#
# With nginx installed, the upstream is nginx answering at once, and the same
# request through nginx proxying that upstream is measured beside the gateway
# as a yardstick; without it, a scripted upstream in the tool's own process.
#
#   bench/log_tail.sh [build dir, default build/release]
#
# Environment: TOOL (the bench_log_tail to run), CONNS (16), SECONDS_EACH (10), RUNS (3), RATE (200), NGINX_PORT
# (19528). Aims: p99 within 10 x p50 at 16 connections in every run; at 200
# req/s, added p99 within 2 ms and added p99.9 within 10 ms.
set -euo pipefail

BUILD=${1:-build/release}
TOOL=${TOOL:-$BUILD/bench/bench_log_tail}
CONNS=${CONNS:-16}
SECONDS_EACH=${SECONDS_EACH:-10}
RUNS=${RUNS:-3}
RATE=${RATE:-200}
NGINX_PORT=${NGINX_PORT:-19528}

[ -x "$TOOL" ] || { echo "log_tail: build bench_log_tail first"; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
args=(--connections "$CONNS" --seconds "$SECONDS_EACH" --runs "$RUNS" --rate "$RATE")
NGINX=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
if [ -n "$NGINX" ]; then
  mkdir -p "$WORK/logs"
  cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  keepalive_requests 1000000;
  upstream answer { server 127.0.0.1:$NGINX_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /p/v1/chat/completions {
      default_type application/json;
      return 200 '{"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}}';
    }
    location = /x/v1/chat/completions {
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://answer/p/v1/chat/completions;
    }
  }
}
CONF
  "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  until listening "$NGINX_PORT"; do
    kill -0 "$NGINX_PID" 2>/dev/null || { echo "log_tail: nginx did not start; using the scripted upstream"; NGINX_PID=""; break; }
    sleep 0.01
  done
  if [ -n "$NGINX_PID" ]; then
    args+=(--upstream "http://127.0.0.1:$NGINX_PORT/p" --compare "http://127.0.0.1:$NGINX_PORT/x/v1/chat/completions")
  fi
fi
"$TOOL" "${args[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
