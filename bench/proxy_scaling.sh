#!/bin/bash
# The shipped nginx site (deploy/nginx.conf, TLS) in front of several
# processes: visitor page views through it with 1, 2, 4 and 8 forum
# processes on one database file (the command line of deploy/forum@.service:
# --database, --cache, --quiet) against 1, 2, 4 and 8 processes of the
# cached Node.js peer, one per port, in the same upstream; then a log-in
# flood from 100 and from 300 loopback addresses (bench/login_flood.py)
# against one forum process: page views during the flood (through nginx,
# and straight on the forum's port, which shows the forum's own share)
# against page views alone, the flood's answers by status (502 counted) and what nginx's logs
# grew by. Prints rows in bench/run's table format (section, measured,
# figure, reference, reference figure, ratio).
#
#   bench/proxy_scaling.sh              5 s per page run, 15 s floods
#   PAGE_DURATION=2s FLOOD_DURATION=8 bench/proxy_scaling.sh
#   PROCESS_COUNTS="" bench/proxy_scaling.sh      the flood rows only
#
# bench/run calls it inside its namespace with FORUM_BENCH_INSIDE=1,
# FORUM_BIN (the optimised forum) and SCALING_DATA (the chart's data file:
# processes, forum, peer). Alone it builds build/release, installs what is
# missing and enters a network namespace of its own when root. Ports:
# 18101-18108 (forums), 18111-18118 (peers), 18120 and 18121 (nginx).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
PAGE_DURATION="${PAGE_DURATION:-5s}"
FLOOD_DURATION="${FLOOD_DURATION:-15}"
# A flood lasts through two page runs (through nginx, then straight).
min_flood=$(( ${PAGE_DURATION%s} * 2 + 3 ))
[ "$FLOOD_DURATION" -ge "$min_flood" ] || FLOOD_DURATION=$min_flood
# nginx's workers and wrk's threads, the same for every row: enough that
# the proxy and the load carry 8 processes' pages on a machine with a
# dozen cores or more.
NGINX_WORKERS="${NGINX_WORKERS:-4}"
WRK_THREADS="${WRK_THREADS:-4}"
CONNS=64
# The process counts of the scaling rows (empty: only the flood rows).
PROCESS_COUNTS="${PROCESS_COUNTS-1 2 4 8}"

if [ "${FORUM_BENCH_INSIDE:-0}" != 1 ]; then
  . scripts/deps.sh
  ensure_packages $BUILD_PACKAGES wrk nginx-light openssl python3 curl iproute2
  command -v node >/dev/null || ensure_packages nodejs npm
  [ -d bench/node/node_modules ] || (cd bench/node && npm ci --no-audit --no-fund --loglevel=error)
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFORUM_TESTS=OFF >/dev/null
  cmake --build build/release -j"$(nproc)" --target forum >/dev/null
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec env FORUM_BENCH_INSIDE=1 unshare -n bash "$0" "$@"
  fi
  echo "(no network namespace: measuring on the host's loopback)" >&2
fi
ip link set lo up 2>/dev/null || true
FORUM_BIN="${FORUM_BIN:-$ROOT/build/release/forum}"
SCALING_DATA="${SCALING_DATA:-/dev/null}"

HTTP_PORT=18120
HTTPS_PORT=18121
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
# stop_all: ends every server this script started, by its pid.
stop_all() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  PIDS=""
}

mkdir -p "$WORK/forum"
cp -r pages "$WORK/forum/"
cat schema.sql bench/forum_fixture.sql > "$WORK/forum/schema.sql"

# start_forums N: N forum processes on one new database file, the first
# alone (it creates the file), then the others.
start_forums() {
  rm -f "$WORK/forum/forum.db" "$WORK/forum/forum.db-wal" "$WORK/forum/forum.db-shm"
  local i port
  for i in $(seq "$1"); do
    port=$((18100 + i))
    (cd "$WORK/forum" && exec "$FORUM_BIN" --port $port --database forum.db --cache --quiet \
      > /dev/null 2>> "$WORK/forum.err") &
    PIDS="$PIDS $!"
    [ "$i" = 1 ] && wait_port $port
  done
  for i in $(seq "$1"); do wait_port $((18100 + i)); done
}
start_peers() {
  local i
  for i in $(seq "$1"); do
    (cd "$WORK" && exec node "$ROOT/bench/node/forum_peer.js" $((18110 + i)) cache \
      "$ROOT/schema.sql" "$ROOT/bench/forum_fixture.sql" > /dev/null 2>> "$WORK/peer.err") &
    PIDS="$PIDS $!"
  done
  for i in $(seq "$1"); do wait_port $((18110 + i)); done
}
# start_site FIRST_PORT N: the shipped site with the N ports from
# FIRST_PORT in its upstream; sets NGINX_DIR.
start_site() {
  local ports="" i cmd
  for i in $(seq "$2"); do ports="$ports --forum-port $(($1 + i - 1))"; done
  NGINX_DIR="$WORK/site-$1-$2"
  # shellcheck disable=SC2086
  cmd=$(python3 tests/deploy_nginx.py --source "$ROOT" --dir "$NGINX_DIR" \
    --workers "$NGINX_WORKERS" $ports --http-port $HTTP_PORT --https-port $HTTPS_PORT)
  $cmd > /dev/null 2>&1 &
  PIDS="$PIDS $!"
  wait_port $HTTPS_PORT
}

ERRORS=""
# wrk_run NAME THREADS CONNS URL: sets RPS, notes answers >= 400 and
# socket errors.
wrk_run() {
  local name=$1 bad sock
  wrk -t"$2" -c"$3" -d"$PAGE_DURATION" "$4" > "$WORK/wrk-$name.txt" 2>&1 || true
  RPS=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$WORK/wrk-$name.txt")
  RPS=${RPS:-0}
  bad=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk-$name.txt")
  sock=$(awk '/Socket errors:/ {sub(/^ *Socket errors: */, ""); print}' "$WORK/wrk-$name.txt")
  [ -n "$bad" ] && ERRORS="$ERRORS $name: $bad answers >= 400;"
  [ -n "$sock" ] && ERRORS="$ERRORS $name: socket errors $sock;"
  return 0
}
row() {
  local ratio
  ratio=$(awk -v a="$3" -v b="$6" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  echo "|$1|$2|$3 $4|$5|$6 $4|$ratio|"
}
PROXY="https://127.0.0.1:$HTTPS_PORT"
DIRECT="http://127.0.0.1:18101"

# ---- Processes behind the site ---------------------------------------------
: > "$SCALING_DATA"
declare -A F P
for n in $PROCESS_COUNTS; do
  start_forums $n; start_site 18101 $n
  wrk_run "forums-$n" "$WRK_THREADS" $CONNS "$PROXY/index"; F[$n]=$RPS
  stop_all
  start_peers $n; start_site 18111 $n
  wrk_run "peers-$n" "$WRK_THREADS" $CONNS "$PROXY/index"; P[$n]=$RPS
  stop_all
  echo "$n ${F[$n]} ${P[$n]}" >> "$SCALING_DATA"
done
section="Processes behind nginx, /index, $CONNS conn"
procs() { if [ "$1" = 1 ]; then echo "1 process"; else echo "$1 processes"; fi; }
for n in $PROCESS_COUNTS; do
  row "$section" "forum, $(procs $n)" "${F[$n]}" "req/s" "Node+EJS cached, $(procs $n)" "${P[$n]}"
done
for n in ${PROCESS_COUNTS#1}; do
  row "$section" "forum, $n processes" "${F[$n]}" "req/s" "forum, 1 process" "${F[1]}"
done
for n in ${PROCESS_COUNTS#1}; do
  row "$section" "Node+EJS cached, $n processes" "${P[$n]}" "req/s" "Node+EJS cached, 1 process" "${P[1]}"
done

# ---- A log-in flood from many addresses, one forum process -------------------
start_forums 1; start_site 18101 1
code=$(curl -s -o /dev/null -w '%{http_code}' \
  -d 'username=bench&email=bench%40example.org&password1=benchpass&password2=benchpass' \
  "http://127.0.0.1:18101/api/signup")
[ "$code" = 303 ] || { echo "sign-up failed: $code" >&2; exit 1; }
# json_field FILE KEY: a count from login_flood.py's answer (0 when absent).
json_field() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))' "$1" "$2"
}
bytes() { stat -c %s "$1" 2>/dev/null || echo 0; }
# What the site-wide cap leaves of the process: log-ins straight on its
# port at the cap's rate (one connection, paced by wrk's delay), page views
# beside them (a pause of 30 ms less than the cap allows, for the hash),
# against page views alone. This is the forum's own share,
# apart from the CPU a flood's generator and nginx's refusals take on a
# shared machine.
cap=$(sed -nE 's/^limit_req_zone \$server_name zone=[a-z_]+:[^ ]+ rate=([0-9]+)r\/s;/\1/p' deploy/nginx.conf)
cat > "$WORK/paced.lua" <<LUA
wrk.method = "POST"
wrk.body = "username=bench&password=benchpass"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
function delay() return $((1000 / ${cap:-10} - 30)) end
LUA
wrk_run "paced-alone" 2 16 "$DIRECT/index"; alone=$RPS
wrk -t1 -c1 -d"$(( ${PAGE_DURATION%s} + 2 ))s" -s "$WORK/paced.lua" "$DIRECT/api/login" \
  > "$WORK/wrk-paced-logins.txt" 2>&1 &
paced=$!
sleep 1
wrk_run "paced-pages" 2 16 "$DIRECT/index"; beside=$RPS
wait $paced || true
logins=$(awk '/^Requests\/sec:/ {printf "%.1f", $2}' "$WORK/wrk-paced-logins.txt")
row "Log-ins at the site-wide cap (${cap:-?}/s), 1 process" "/index straight beside ${logins:-0} log-ins/s" \
  "$beside" "req/s" "/index straight alone" "$alone"

for addresses in 100 300; do
  wrk_run "alone-$addresses" 2 16 "$PROXY/index"; alone=$RPS
  wrk_run "direct-alone-$addresses" 2 16 "$DIRECT/index"; direct_alone=$RPS
  errors0=$(bytes "$NGINX_DIR/error.log"); access0=$(bytes "$NGINX_DIR/access.log")
  python3 bench/login_flood.py --port $HTTPS_PORT --addresses $addresses --per-address 2 \
    --processes 2 --seconds "$FLOOD_DURATION" > "$WORK/flood-$addresses.json" &
  flood=$!
  sleep 2
  wrk_run "flooded-$addresses" 2 16 "$PROXY/index"; flooded=$RPS
  wrk_run "direct-flooded-$addresses" 2 16 "$DIRECT/index"; direct_flooded=$RPS
  wait $flood
  grown=$(( $(bytes "$NGINX_DIR/error.log") - errors0 ))
  # The page views' own lines in access.log (one a view) are left out.
  flood_logged=$(tail -c +$((access0 + 1)) "$NGINX_DIR/access.log" | grep -v '"GET /index ' | wc -c)
  f="$WORK/flood-$addresses.json"
  total=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1]));
print(sum(v for k, v in d.items() if k.isdigit()))' "$f")
  secs=$(json_field "$f" seconds)
  passed=$(json_field "$f" 303)
  bad=$(json_field "$f" 502)
  section="Log-in flood through nginx, $addresses addresses, 1 process"
  row "$section" "/index during the flood" "$flooded" "req/s" "/index alone" "$alone"
  row "$section" "/index straight on the forum's port during it" "$direct_flooded" "req/s" \
    "/index straight alone" "$direct_alone"
  row "$section" "log-ins reaching the forum" \
    "$(awk -v p="$passed" -v s="$secs" 'BEGIN { printf "%.1f", p / s }')" "req/s" \
    "flood answers (429 past the cap)" "$(awk -v t="$total" -v s="$secs" 'BEGIN { printf "%d", t / s }')"
  row "$section" "flood answers 502" "$bad" "" "flood answers" "$total"
  row "$section" "error.log + access.log growth (flood lines), ${FLOOD_DURATION} s" \
    "$(awk -v b=$((grown + flood_logged)) 'BEGIN { printf "%.1f", b / 1024 }')" "KiB" "-" "-"
  others=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1]));
print("; ".join("%s %s" % (k, v) for k, v in sorted(d.items()) if not k.isdigit() and k != "seconds"))' "$f")
  [ -n "$others" ] && ERRORS="$ERRORS flood from $addresses addresses: $others;"
  sleep 2  # the site's log-in allowance refills
done
stop_all
if [ -n "$ERRORS" ]; then echo "Errors seen (proxy_scaling):$ERRORS" >&2; fi
if [ -s "$WORK/forum.err" ]; then
  echo "forum standard error:" >&2
  cat "$WORK/forum.err" >&2
fi
