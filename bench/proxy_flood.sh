#!/bin/bash
# Page views behind the shipped nginx site (deploy/nginx.conf, TLS) while a
# log-in flood hits the proxy, against page views through the proxy alone,
# and the same pair straight on the forum's port, all in one run. Prints
# rows in bench/run's table format (section, measured, figure, reference,
# reference figure, ratio).
#
#   bench/proxy_flood.sh                  5 s per wrk run
#   PAGE_DURATION=10s bench/proxy_flood.sh
#
# The flood is wrk with 4 connections posting to /api/login from one client
# address, which nginx's per-address limit answers with 429 beyond its
# burst; pages are wrk with 16 connections on /index. Installs wrk,
# nginx-light, openssl and the build packages when missing; builds the
# optimised forum into build/release; runs in a network namespace of its
# own when root (the forum on its default port 8080, nginx on 18080/18443).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD="$ROOT/build/release"
PAGE_DURATION="${PAGE_DURATION:-5s}"

if [ "${FORUM_BENCH_INSIDE:-0}" != 1 ]; then
  . scripts/deps.sh
  ensure_packages $BUILD_PACKAGES wrk nginx-light openssl python3 curl iproute2
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DFORUM_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target forum >/dev/null
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec env FORUM_BENCH_INSIDE=1 unshare -n bash "$0" "$@"
  fi
  echo "(no network namespace: measuring on the host's loopback)"
fi
ip link set lo up 2>/dev/null || true

FORUM_PORT=8080
HTTP_PORT=18080
HTTPS_PORT=18443
WORK="$(mktemp -d)"
chmod 755 "$WORK"
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

mkdir -p "$WORK/forum"
cp -r pages "$WORK/forum/"
cat schema.sql bench/forum_fixture.sql > "$WORK/forum/schema.sql"
(cd "$WORK/forum" && exec "$BUILD/forum" --quiet --port $FORUM_PORT 2> "$WORK/forum.err") &
PIDS="$PIDS $!"
NGINX_CMD=$(python3 tests/deploy_nginx.py --source "$ROOT" --dir "$WORK/nginx" --workers 2 \
  --forum-port $FORUM_PORT --http-port $HTTP_PORT --https-port $HTTPS_PORT)
$NGINX_CMD > "$WORK/nginx.out" 2>&1 &
PIDS="$PIDS $!"
wait_port $FORUM_PORT
wait_port $HTTPS_PORT
code=$(curl -s -o /dev/null -w '%{http_code}' \
  -d 'username=bench&email=bench%40example.org&password1=benchpass&password2=benchpass' \
  "http://127.0.0.1:$FORUM_PORT/api/signup")
[ "$code" = 303 ] || { echo "sign-up failed: $code" >&2; exit 1; }

cat > "$WORK/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "username=bench&password=benchpass"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# wrk_run NAME CONNS URL [wrk args...]: sets RPS (requests a second).
wrk_run() {
  local name=$1 conns=$2 url=$3
  shift 3
  wrk -t1 -c"$conns" -d"$PAGE_DURATION" "$@" "$url" > "$WORK/wrk-$name.txt" 2>&1 || true
  RPS=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$WORK/wrk-$name.txt")
  RPS=${RPS:-0}
}
row() {
  ratio=$(awk -v a="$3" -v b="$6" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  echo "|$1|$2|$3 $4|$5|$6 $4|$ratio|"
}

# pages_under_flood NAME PAGE_URL LOGIN_URL: sets PAGES_RPS, FLOOD_RPS and
# FLOOD_PASSED, the log-ins a second that reached the forum (wrk counts
# nginx's 429s as answers with status >= 400; the forum's own are 303).
pages_under_flood() {
  wrk -t1 -c4 -d"$PAGE_DURATION" -s "$WORK/login.lua" "$3" > "$WORK/wrk-$1-flood.txt" 2>&1 &
  local flood=$!
  wrk_run "$1-pages" 16 "$2"
  PAGES_RPS=$RPS
  wait $flood || true
  FLOOD_RPS=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$WORK/wrk-$1-flood.txt")
  local total rejected secs
  total=$(awk '/requests in/ {print $1}' "$WORK/wrk-$1-flood.txt")
  rejected=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk-$1-flood.txt")
  secs=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' "$WORK/wrk-$1-flood.txt")
  FLOOD_PASSED=$(awk -v t="${total:-0}" -v r="${rejected:-0}" -v s="${secs:-1}" \
    'BEGIN { printf "%.1f", (t - r) / s }')
}

echo "Measuring ($PAGE_DURATION per run; $(nproc) cores) ..."
echo "| section | measured | figure | reference | reference figure | ratio |"
echo "|---|---|---|---|---|---|"
PROXY="https://127.0.0.1:$HTTPS_PORT"
DIRECT="http://127.0.0.1:$FORUM_PORT"

wrk_run direct-alone 16 "$DIRECT/index"; direct_alone=$RPS
wrk_run proxy-alone 16 "$PROXY/index"; proxy_alone=$RPS
row "Proxy, 16 conn" "/index through nginx (TLS)" "$proxy_alone" "req/s" "/index straight" "$direct_alone"

pages_under_flood proxy "$PROXY/index" "$PROXY/api/login"
row "Proxy + log-in flood" "/index through nginx, flood on the proxy" "$PAGES_RPS" "req/s" \
  "/index through nginx alone" "$proxy_alone"
row "Proxy + log-in flood" "log-ins reaching the forum" "$FLOOD_PASSED" "req/s" \
  "flood requests answered" "$FLOOD_RPS"

sleep 2  # let the rate limit's allowance refill before the direct runs
pages_under_flood direct "$DIRECT/index" "$DIRECT/api/login"
row "Direct + log-in flood" "/index straight, flood on the forum" "$PAGES_RPS" "req/s" \
  "/index straight alone" "$direct_alone"
row "Direct + log-in flood" "log-ins reaching the forum" "$FLOOD_PASSED" "req/s" \
  "flood requests answered" "$FLOOD_RPS"
if [ -s "$WORK/forum.err" ]; then
  echo "forum standard error:" >&2
  cat "$WORK/forum.err" >&2
fi
