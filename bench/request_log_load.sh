#!/usr/bin/env bash
# The request log of a year of heavy use, against the real executable: for a
# log of N realistic rows over 90 days (bench/realistic_logs.h),
# get_request_logs through the command bridge for each range of the Logs and
# Usage pages, the backend's CPU while a page polls every 5 seconds (re-reading
# the 7-day range, and asking only from shortly before the newest row held),
# then bench/gateway_load.sh beside a fresh database: the start-up to a
# listening gateway and, with nginx as the upstream, proxied req/s at 16
# connections.
#
#   bench/request_log_load.sh [build dir, default build/release]
#
# Environment: ROWS (default "200000 1000000"), REPEATS (command samples per
# range, default 5), STARTS (start-up samples, default 5), POLL_SECONDS (length
# of each polling window, default 30), DURATION (of each proxied run, default
# 10s), GW_PORT (default 9527), NGINX_PORT (default 19528).
set -euo pipefail

BUILD=${1:-build/release}
ROWS=${ROWS:-200000 1000000}
REPEATS=${REPEATS:-5}
STARTS=${STARTS:-5}
POLL_SECONDS=${POLL_SECONDS:-30}
GW_PORT=${GW_PORT:-9527}
NGINX_PORT=${NGINX_PORT:-19528}
VELMORA=${VELMORA:-$BUILD/velmora}
PREPARE=$BUILD/bench/bench_gateway
FILL=$BUILD/bench/bench_request_logs
HERE=$(cd "$(dirname "$0")" && pwd)

[ -x "$VELMORA" ] && [ -x "$PREPARE" ] && [ -x "$FILL" ] ||
  { echo "request_log_load: build velmora, bench_gateway and bench_request_logs first"; exit 1; }

WORK=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)
# Local midnight of the range's first day, as the page sends it.
since_for() { date -u -d "@$(date -d "$(date +%F) $(( $1 - 1 )) days ago" +%s)" +%Y-%m-%dT%H:%M:%S.000Z; }

# The executable in the background, headless; sets PID, UI (bridge port) and TOKEN.
start_velmora() {
  "$VELMORA" >"$WORK/out" 2>"$WORK/err" &
  PID=$!
  until grep -q '#token=' "$WORK/out" 2>/dev/null; do
    kill -0 "$PID" 2>/dev/null || { cat "$WORK/err"; exit 1; }
    sleep 0.05
  done
  UI=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/#token=.*|\1|p' "$WORK/out")
  TOKEN=$(sed -n 's|.*#token=\([0-9a-f]*\).*|\1|p' "$WORK/out")
}
stop_velmora() { kill -TERM "$PID"; wait "$PID" || true; PID=""; }

# One get_request_logs, the answer to $2 (default discarded): prints "seconds
# bytes" (the whole answer read). Timed answers are not written to a file: at
# 3,000,000 rows the 90-day answer is 3 GB, and curl's next truncation of that
# file took over a second, which the next call's time counted as its own.
logs_call() {
  curl -s -o "${2:-/dev/null}" -w '%{time_total} %{size_download}\n' -H "x-velmora-token: $TOKEN" \
    -H "content-type: application/json" --data "{\"cmd\":\"get_request_logs\",\"args\":{\"since\":\"$1\"}}" \
    "http://127.0.0.1:$UI/__velmora/invoke"
}
# The rows of one more, untimed answer, counted as a stream: grep -o would hold
# the whole one-line answer (a gigabyte at 3,000,000 rows) and run out of memory.
count_rows() {
  logs_call "$1" >(awk -v RS='"created_at":' 'END {print (NR > 0 ? NR - 1 : 0)}' >"$WORK/count") >/dev/null
  wait $!  # the counting awk
  cat "$WORK/count"
}

for rows in $ROWS; do
  export HOME=$WORK/home
  rm -rf "$HOME"
  DB=$HOME/.velmora/velmora.db
  if [ -n "${KEEP_DB:-}" ] && [ -f "$KEEP_DB/velmora-$rows.db" ]; then
    mkdir -p "$HOME/.velmora" && chmod 700 "$HOME/.velmora"
    cp "$KEEP_DB/velmora-$rows.db" "$DB"
    # The provider key in the kept database is sealed under its own key file.
    cp "$KEEP_DB/velmora-$rows.key" "$HOME/.velmora/credential.key"
  else
    "$PREPARE" --prepare "$DB" "$GW_PORT" "http://127.0.0.1:$NGINX_PORT"
    "$FILL" --fill "$DB" "$rows"
    if [ -n "${KEEP_DB:-}" ]; then
      mkdir -p "$KEEP_DB" && cp "$DB" "$KEEP_DB/velmora-$rows.db"
      cp "$HOME/.velmora/credential.key" "$KEEP_DB/velmora-$rows.key"
    fi
  fi
  printf '\n== request log of %d rows over 90 days (%d MB)\n' "$rows" $(( $(stat -c %s "$DB") / 1048576 ))

  start_velmora
  printf '%-8s %9s %10s %12s\n' range rows MB "median ms"
  for days in 1 7 30 90; do
    since=$(since_for "$days")
    : >"$WORK/times"
    for _ in $(seq "$REPEATS"); do logs_call "$since" >>"$WORK/times"; done
    count=$(count_rows "$since")
    bytes=$(tail -1 "$WORK/times" | awk '{print $2}')
    ms=$(awk '{print $1 * 1000}' "$WORK/times" | median)
    printf '%-8s %9d %10.1f %12.1f\n' "${days}d" "$count" "$(awk -v b="$bytes" 'BEGIN {print b / 1048576}')" "$ms"
  done

  # What a page holding the range asks from: 10 minutes before its newest row.
  newest=$(sqlite3 "$DB" "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', max(created_at), '-10 minutes') FROM request_logs")
  : >"$WORK/times"
  for _ in $(seq "$REPEATS"); do logs_call "$newest" >>"$WORK/times"; done
  printf 'poll from 10 minutes before the newest row held: median %.2f ms\n' "$(awk '{print $1 * 1000}' "$WORK/times" | median)"
  for mode in range newest; do
    before=$(cpu_ticks "$PID")
    end=$(( $(date +%s) + POLL_SECONDS ))
    while [ "$(date +%s)" -lt "$end" ]; do
      if [ $mode = range ]; then logs_call "$(since_for 7)" >/dev/null; else logs_call "$newest" >/dev/null; fi
      sleep 5
    done
    after=$(cpu_ticks "$PID")
    printf 'page polling every 5 s (%s): velmora CPU %.2f %% of one core over %d s\n' \
      "$([ $mode = range ] && echo "the 7-day range again" || echo "from before the newest row")" \
      "$(awk -v t=$(( after - before )) -v hz="$TICK" -v s="$POLL_SECONDS" 'BEGIN {print 100 * t / hz / s}')" \
      "$POLL_SECONDS"
  done
  stop_velmora

  # Start-up and proxied requests, beside a fresh database.
  cp "$DB" "$WORK/large.db"
  cp "$HOME/.velmora/credential.key" "$WORK/credential.key"  # gateway_load.sh takes it from beside the copy
  for db in fresh large; do
    echo "-- $([ $db = fresh ] && echo "fresh database" || echo "$rows rows")"
    LOG_DB=$([ $db = large ] && echo "$WORK/large.db" || true) ONLY_PROXY=1 CONNS=16 STARTS=$STARTS \
      GW_PORT=$GW_PORT NGINX_PORT=$NGINX_PORT "$HERE/gateway_load.sh" "$BUILD"
  done
  rm -f "$WORK/large.db" "$WORK/credential.key"
done
