#!/usr/bin/env bash
# Load run against the gateway's GET routes, next to a static nginx serving the
# same bytes, and the executable's start-up time to a listening port with a
# realistic stored configuration. With nginx present, also proxied POSTs: nginx
# answers /p/v1/chat/completions (JSON) and /s/v1/chat/completions (an event
# stream) at once, and wrk posts the same chat request to nginx directly and
# through velmora (real store and telemetry writer), reporting the velmora
# process's CPU microseconds per proxied request. Last, a Messages client's
# streamed request through velmora to the Chat event stream (both translated).
#
#   bench/gateway_load.sh [build dir, default build/release]
#
# Needs wrk (scripts/install-deps). nginx is only the yardstick: install it by
# hand (apt-get install nginx-light); without it that half is skipped.
# Environment: DURATION (default 10s), GW_PORT (9527, where the executable serves), NGINX_PORT (19528),
# STARTS (start-up samples, default 15, 1 with ONLY_PROXY), VELMORA (the executable, default
# BUILD/velmora), ONLY_PROXY=1 (skip start-up and GET runs), CONNS (connection counts,
# default "1 16 128"), LOG_DB (a database prepared the same way, e.g. with a large
# request log, copied in instead of a fresh one; its models point at the NGINX_PORT
# it was prepared with, so give the same one).
# RATE_DELAY_MS=N (default off) adds the proxied POSTs again below saturation: each
# connection waits a random 0..2N ms after every reply before its next request (16
# connections at 80 ms offer about 200 req/s).
set -euo pipefail

BUILD=${1:-build/release}
DURATION=${DURATION:-10s}
GW_PORT=${GW_PORT:-9527}
NGINX_PORT=${NGINX_PORT:-19528}
STARTS=${STARTS:-$([ "${ONLY_PROXY:-0}" = 1 ] && echo 1 || echo 15)}
CONNS=${CONNS:-1 16 128}
VELMORA=${VELMORA:-$BUILD/velmora}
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
if [ -n "${LOG_DB:-}" ]; then
  mkdir -p "$HOME/.velmora" && chmod 700 "$HOME/.velmora"
  cp "$LOG_DB" "$HOME/.velmora/velmora.db"
  # The provider keys in it are sealed under the key file beside it: without
  # that file they cannot be opened, and every request would read the database
  # again for a key it cannot use.
  key="$(dirname "$LOG_DB")/credential.key"
  [ -f "$key" ] && cp "$key" "$HOME/.velmora/credential.key"
else
  "$PREPARE" --prepare "$HOME/.velmora/velmora.db" "$GW_PORT" "http://127.0.0.1:$NGINX_PORT"
fi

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
    location = /p/v1/chat/completions {
      default_type application/json;
      return 200 '{"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}}';
    }
    location = /s/v1/chat/completions {
      default_type text/event-stream;
      return 200 'data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello"},"finish_reason":null}]}\n\ndata: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}}\n\ndata: [DONE]\n\n';
    }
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
routes="/health /v1/models"
[ "${ONLY_PROXY:-0}" = 1 ] && routes=""
for route in $routes; do
  for conns in $CONNS; do
    read -r rps p50 p99 < <(run_wrk "http://127.0.0.1:$GW_PORT$route" "$conns")
    printf '%-10s %-10s %-4s %12s %10s %10s\n' velmora "$route" "$conns" "$rps" "$p50" "$p99"
    if [ -n "$NGINX_PID" ]; then
      read -r rps p50 p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT$route" "$conns")
      printf '%-10s %-10s %-4s %12s %10s %10s\n' nginx "$route" "$conns" "$rps" "$p50" "$p99"
    fi
  done
done

[ -n "$NGINX_PID" ] || exit 0

# Proxied POSTs: the same chat request to nginx and through velmora.
post_lua() {  # model stream [mean delay ms]
  local file=$WORK/post-${1//\//_}${3:+-$3}.lua  # model names hold slashes
  printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [[{"model":"%s","stream":%s,"messages":[{"role":"user","content":"Say hello"}]}]]\n' "$1" "$2" >"$file"
  # A random pause around the mean: a fixed one keeps the connections in step,
  # which measures bursts of simultaneous requests rather than an offered rate.
  [ -n "${3:-}" ] && printf 'function delay() return math.random(0, %s) end\n' "$(( 2 * $3 ))" >>"$file"
  echo "$file"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$GW_PID/stat"; }
run_post() {  # url conns lua: prints "rps p50 p99 requests"
  local threads=$(( $2 < 4 ? $2 : 4 ))
  # A run whose replies were errors (an upstream not listening where the
  # database's models point, say) measures the error path: say so.
  wrk -t"$threads" -c"$2" -d"$DURATION" --latency -s "$3" "$1" | awk -v url="$1" '
    /Non-2xx or 3xx responses/ {printf "gateway_load: %s of the replies from %s were not 2xx\n", $NF, url > "/dev/stderr"}
    /Requests\/sec/ {rps=$2} / requests in / {n=$1}
    $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    END {printf "%s %s %s %s\n", rps, p50, p99, n}'
}
TICK=$(getconf CLK_TCK)
run_gateway() {  # url conns lua: prints "rps p50 p99 cpu-us-per-request"
  local before after rps p50 p99 n
  before=$(cpu_ticks)
  read -r rps p50 p99 n < <(run_post "$1" "$2" "$3")
  after=$(cpu_ticks)
  printf '%s %s %s %s\n' "$rps" "$p50" "$p99" \
    "$(awk -v t=$(( after - before )) -v hz="$TICK" -v n="$n" 'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n}')"
}
post_table() {  # [mean delay ms]
  for kind in json sse; do
    if [ $kind = json ]; then model=bench-model; stream=false; up=/p; else model=bench-sse-model; stream=true; up=/s; fi
    direct_lua=$(post_lua up $stream "${1:-}")
    gw_lua=$(post_lua "velmora/model/$model" $stream "${1:-}")
    for conns in $CONNS; do
      read -r rps p50 p99 n < <(run_post "http://127.0.0.1:$NGINX_PORT$up/v1/chat/completions" "$conns" "$direct_lua")
      printf '%-22s %-5s %10s %9s %9s\n' "nginx $kind" "$conns" "$rps" "$p50" "$p99"
      read -r rps p50 p99 cpu < <(run_gateway "http://127.0.0.1:$GW_PORT/v1/chat/completions" "$conns" "$gw_lua")
      printf '%-22s %-5s %10s %9s %9s %12s\n' "velmora $kind" "$conns" "$rps" "$p50" "$p99" "$cpu"
    done
  done
}
printf '\n%-22s %-5s %10s %9s %9s %12s\n' "proxied POST" conns "req/s" p50 p99 "cpu us/req"
post_table

# A Messages client streaming from the Chat event-stream upstream: the request
# is translated to Chat and the stream back to Messages events. A Claude Code
# style turn: cached system blocks, tools, and one tool call with its result.
cat >"$WORK/messages-body.json" <<'JSON'
{"model":"velmora/model/bench-sse-model","max_tokens":32000,"stream":true,"temperature":1,"metadata":{"user_id":"user_bench_account_session"},"system":[{"type":"text","text":"You are a coding agent, an interactive command line tool that helps users with software engineering tasks.","cache_control":{"type":"ephemeral"}},{"type":"text","text":"Working directory: /home/dev/project. Use the tools to read and edit files; keep answers short.","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"Read","description":"Reads a file from the local filesystem.","input_schema":{"type":"object","properties":{"file_path":{"type":"string","description":"The absolute path to the file to read"},"offset":{"type":"number"},"limit":{"type":"number"}},"required":["file_path"],"additionalProperties":false}},{"name":"Bash","description":"Executes a given bash command with an optional timeout.","input_schema":{"type":"object","properties":{"command":{"type":"string","description":"The command to execute"},"timeout":{"type":"number"}},"required":["command"],"additionalProperties":false}},{"name":"Edit","description":"Performs exact string replacements in files.","input_schema":{"type":"object","properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"}},"required":["file_path","old_string","new_string"],"additionalProperties":false}}],"messages":[{"role":"user","content":[{"type":"text","text":"Why does the build fail in src/parser.cc?"}]},{"role":"assistant","content":[{"type":"text","text":"Let me read the file."},{"type":"tool_use","id":"toolu_01A2b3C4d5E6f7G8h9I0j","name":"Read","input":{"file_path":"/home/dev/project/src/parser.cc"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A2b3C4d5E6f7G8h9I0j","content":"     1\t#include \"parser.h\"\n     2\t\n     3\tint parse(const char* s) {\n     4\t  return s[0] - '0'\n     5\t}\n"},{"type":"text","text":"Fix it.","cache_control":{"type":"ephemeral"}}]}]}
JSON
printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["anthropic-version"] = "2023-06-01"\nlocal f = assert(io.open("%s"))\nwrk.body = f:read("*a")\nf:close()\n' \
  "$WORK/messages-body.json" >"$WORK/post-messages.lua"
for conns in $CONNS; do
  read -r rps p50 p99 cpu < <(run_gateway "http://127.0.0.1:$GW_PORT/v1/messages" "$conns" "$WORK/post-messages.lua")
  printf '%-22s %-5s %10s %9s %9s %12s\n' "velmora messages>sse" "$conns" "$rps" "$p50" "$p99" "$cpu"
done

# Below saturation: each connection pauses RATE_DELAY_MS on average between
# requests (16 connections at 80 ms offer about 200 req/s).
if [ "${RATE_DELAY_MS:-0}" != 0 ]; then
  printf '\n%-22s %-5s %10s %9s %9s %12s\n' "POST, ~${RATE_DELAY_MS} ms apart" conns "req/s" p50 p99 "cpu us/req"
  post_table "$RATE_DELAY_MS"
fi
