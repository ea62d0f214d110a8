#!/bin/sh
# Load benchmark of the HTTP server beside nginx, in one run.
#
# Serves the same 13-byte body from
#   - the server with a minimal request loop (bench/http_server_wrk_bench),
#   - http_serve with a dynamic route (bench/http_router_wrk_bench),
#   - nginx (one worker, access log off),
# and a 64 KiB static file from the router and from nginx. Each is driven by
# wrk with keep-alive and one thread, at 64 and then 1000 connections.
# Prints requests per second, the ratio to nginx, wrk's socket errors, and
# the server's peak resident memory while 1000 connections are open.
#
# Environment: DURATION (default 10s), BASE_PORT (default 18080; three
# consecutive loopback ports are used). Installs wrk and nginx-light when
# missing.
set -e
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES libbenchmark-dev wrk nginx-light

DURATION="${DURATION:-10s}"
BASE_PORT="${BASE_PORT:-18080}"
OURS_PORT=$BASE_PORT
ROUTER_PORT=$((BASE_PORT + 1))
NGINX_PORT=$((BASE_PORT + 2))

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DFORUM_BENCH=ON -DFORUM_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target http_server_wrk_bench http_router_wrk_bench >/dev/null
BIN="$(pwd)/build/bench"

WORK="$(mktemp -d)"
chmod 755 "$WORK"      # the nginx worker may run as another user
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  if [ -f "$WORK/nginx.pid" ]; then kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/static" "$WORK/tmp"
printf 'Hello, World!' > "$WORK/static/hello.txt"
head -c 65536 /dev/urandom > "$WORK/static/file64k"
chmod -R a+rX "$WORK"

cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /hello { return 200 "Hello, World!"; }
    location /static/ { alias $WORK/static/; }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf"

"$BIN/http_server_wrk_bench" "$OURS_PORT" &
OURS_PID=$!
PIDS="$PIDS $OURS_PID"
(cd "$WORK" && exec "$BIN/http_router_wrk_bench" "$ROUTER_PORT" static) &
ROUTER_PID=$!
PIDS="$PIDS $ROUTER_PID"
sleep 0.5

# Checks that every target answers before anything is measured.
for url in "http://127.0.0.1:$OURS_PORT/hello" "http://127.0.0.1:$ROUTER_PORT/hello" \
           "http://127.0.0.1:$ROUTER_PORT/static/file64k" \
           "http://127.0.0.1:$NGINX_PORT/hello" "http://127.0.0.1:$NGINX_PORT/static/file64k"; do
  wrk -t1 -c1 -d1s "$url" > "$WORK/check.txt" 2>&1 || { cat "$WORK/check.txt"; exit 1; }
  if grep -q "Non-2xx" "$WORK/check.txt"; then
    echo "no 200 from $url"; cat "$WORK/check.txt"; exit 1
  fi
done

# Samples the peak resident set of a process while a run lasts.
sample_rss() {
  pid=$1; out=$2; peak=0
  while kill -0 "$pid" 2>/dev/null && [ ! -f "$out.stop" ]; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kb:-0}" -gt "$peak" ] && peak=$kb
    echo "$peak" > "$out"
    sleep 0.2
  done
}

# run NAME URL CONNS [PID]: one wrk run; sets RPS, ERRS and RSS.
run() {
  name=$1; url=$2; conns=$3; pid=$4
  rm -f "$WORK/rss" "$WORK/rss.stop"
  if [ -n "$pid" ]; then sample_rss "$pid" "$WORK/rss" & SAMPLER=$!; fi
  wrk -t1 -c"$conns" -d"$DURATION" "$url" > "$WORK/$name.txt" 2>&1 || true
  if [ -n "$pid" ]; then touch "$WORK/rss.stop"; wait "$SAMPLER" 2>/dev/null || true; fi
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$name.txt")
  ERRS=$(awk '/Socket errors:/ {sub(/^ *Socket errors: */, ""); print}' "$WORK/$name.txt")
  NON2XX=$(awk '/Non-2xx/ {print $NF}' "$WORK/$name.txt")
  [ -n "$ERRS" ] || ERRS="none"
  [ -n "$NON2XX" ] || NON2XX=0
  RSS=""
  [ -f "$WORK/rss" ] && RSS="$(awk '{printf "%.1f MiB", $1 / 1024}' "$WORK/rss")"
  printf '  %-30s %10s req/s  socket errors: %s  non-2xx: %s%s\n' \
    "$name" "${RPS:-?}" "$ERRS" "$NON2XX" "${RSS:+  peak RSS: $RSS}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

echo "wrk, 1 thread, keep-alive, $DURATION per run"
for conns in 64 1000; do
  echo "== $conns connections, 13-byte body"
  run "server-loop-$conns" "http://127.0.0.1:$OURS_PORT/hello" "$conns" "$OURS_PID"
  loop=$RPS
  run "router-dynamic-$conns" "http://127.0.0.1:$ROUTER_PORT/hello" "$conns" "$ROUTER_PID"
  dyn=$RPS
  run "nginx-$conns" "http://127.0.0.1:$NGINX_PORT/hello" "$conns"
  ngx=$RPS
  echo "  ratio server loop / nginx:     $(ratio "$loop" "$ngx")"
  echo "  ratio router dynamic / nginx:  $(ratio "$dyn" "$ngx")"

  echo "== $conns connections, 64 KiB static file"
  run "router-static-$conns" "http://127.0.0.1:$ROUTER_PORT/static/file64k" "$conns" "$ROUTER_PID"
  st=$RPS
  run "nginx-static-$conns" "http://127.0.0.1:$NGINX_PORT/static/file64k" "$conns"
  ngx=$RPS
  echo "  ratio router static / nginx:   $(ratio "$st" "$ngx")"
done
