#!/usr/bin/env bash
# Throughput and latency of the `api` program against its floors and against go-lean, on
# loopback only.
#
#   bench/api.sh              # ~3 minutes for the floors, ~1 minute a round against go-lean
#   CONNS=64 DURATION=20 bench/api.sh
#   SUITES=go ROUNDS=7 bench/api.sh          # only the paired rounds against go-lean
#
# The server runs on two pinned cores (0,1); wrk, the database floor and MariaDB use the
# others. SUITES (default "floors,go") picks what runs:
#   floors  liveness        GET /v1/liveness                       vs nginx's static answer
#           getDeployment   valid key (warm key cache), two names  vs the same two SELECTs over
#                                                                     Connector/C (bench/api/db_floor),
#                                                                     also held to the server's cores
#           createDeployment against the Connect peer answering at once
#           and the server's resident memory during 60 s of getDeployment load (at 30 s and 60 s).
#   go      the lean Go service of ../shared/peers/go-lean (built into $BUILD_DIR/go-lean from
#           Debian's golang-go and golang-github-go-sql-driver-mysql-dev, installed when
#           missing), on the same two cores, database and seed: ROUNDS rounds (default 5) of
#           GO_DURATION seconds (default 8) each, alternating which server goes first, of
#           getDeployment at GO_CONNS connections (default "1 8 64 256") and liveness at 64.
#           Prints min/median/max of the paired ratios (ours / Go's requests per second, and
#           ours / Go's p99 or mean latency) and the machine's load average around the rounds.
#           The service's source lies outside this repository (GO_PEER_DIR names another
#           place); without it the go suite is skipped with a note, and the floors still run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD_DIR=${BUILD_DIR:-out}
CONNS=${CONNS:-64}
DURATION=${DURATION:-20}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-$(($(nproc) - 1))}
SUITES=${SUITES:-floors,go}
ROUNDS=${ROUNDS:-5}
GO_DURATION=${GO_DURATION:-8}
GO_CONNS=${GO_CONNS:-1 8 64 256}
GO_PEER_DIR=${GO_PEER_DIR:-$root/../shared/peers/go-lean}
if [[ $SUITES == *go* ]] && [ ! -f "$GO_PEER_DIR/main.go" ]; then
  echo "bench: no go-lean service at $GO_PEER_DIR (set GO_PEER_DIR); skipping the go suite" >&2
  SUITES=${SUITES//go/}
  if [[ $SUITES != *floors* ]]; then exit 1; fi
fi
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_work bench-api

if ! command -v wrk >/dev/null || { ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; }; then
  echo "bench: installing wrk and nginx-light"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk nginx-light >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if [[ $SUITES == *go* ]]; then
  if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/github.com/go-sql-driver/mysql ]; then
    echo "bench: installing golang-go and golang-github-go-sql-driver-mysql-dev"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q golang-go \
      golang-github-go-sql-driver-mysql-dev >/dev/null
  fi
fi

scripts/setup >/dev/null
cmake -S . -B "$BUILD_DIR" -G Ninja -DVELTO_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target api db_floor velto_ctrlv1_descriptor_set >/dev/null
if [[ $SUITES == *go* ]]; then
  mkdir -p "$work/go-cache"
  (cd "$GO_PEER_DIR" && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/go-cache" \
    go build -o "$root/$BUILD_DIR/go-lean" main.go)
fi

db_pid=""
db_mask=""
bench_on_exit() {
  if [ -f "$work/nginx/nginx.pid" ]; then kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
  if [ "$db_started" = 0 ] && [ -n "$db_mask" ]; then
    taskset -a -p "$db_mask" "$db_pid" >/dev/null 2>&1 || true
  fi
}

bench_db_start
# MariaDB stays off the server's cores (its connection threads inherit the mask), else the
# scheduler runs the statements' other half there and the server's figures depend on where
# the database's threads happened to wake. A server that was already running gets its mask
# back at the end.
db_pid=$(cat "$VELTO_DEV_DB_DIR/mysqld.pid")
db_mask=$(taskset -p "$db_pid" | awk '{print $NF}')
taskset -a -p -c "$LOAD_CPUS" "$db_pid" >/dev/null

bench_seed

# The control plane answering at once.
bench_ctrl_peer taskset -c "$LOAD_CPUS"

port=$(bench_free_port)
bench_config "$port" "$ctrl_url"
bench_start_api "$work/api.log" taskset -c "$SERVER_CPUS" "$BUILD_DIR/build/api/api"
base="http://127.0.0.1:$port"
bench_await 0.1 "$base/health/live"

nginx_port=$(bench_free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 2;
worker_cpu_affinity 01 10;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 '{"data":{"message":"we\'re cooking"}}'; }
  }
}
NGINX
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf"

bench_wrk_post "$work/create.lua" \
  '{"project":"bench","app":"web","branch":"main","environmentSlug":"production","dockerImage":"ghcr.io/acme/web:1"}'

# "<requests/s> <p99 in ms>" of one wrk run.
run_wrk() {
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$(( CONNS < 2 ? 1 : 2 ))" -c"$CONNS" -d"$1"s --latency "${@:2}")
  echo "$out" >>"$work/wrk.log"
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  avg=$(echo "$out" | awk '$1 == "Latency" {print $2; exit}')
  echo "$rps $p99 $avg"
}
# wrk's latency text ("612.00us", "8.40ms", "1.02s") in milliseconds.
ms() { python3 -c "import re,sys; v,u=re.match(r'([0-9.]+)([a-z]+)','$1').groups(); print(float(v)*{'us':0.001,'ms':1,'s':1000,'m':60000}[u])"; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$api_pid/status"; }

ratio() { python3 -c "print(f'{float($1) / float($2):.2f}')"; }

if [[ $SUITES == *floors* ]]; then
  # Warm-up: the key cache, the pools and the peer's connections.
  run_wrk 3 -s "$work/get.lua" "$base/v1/deploy.getDeployment" >/dev/null
  run_wrk 3 -s "$work/create.lua" "$base/v1/deploy.createDeployment" >/dev/null

  read -r nginx_rps nginx_p99 _ < <(run_wrk "$DURATION" "http://127.0.0.1:$nginx_port/")
  read -r live_rps live_p99 _ < <(run_wrk "$DURATION" "$base/v1/liveness")
  read -r get_rps get_p99 _ < <(run_wrk "$DURATION" -s "$work/get.lua" "$base/v1/deploy.getDeployment")
  read -r create_rps create_p99 _ < <(run_wrk "$DURATION" -s "$work/create.lua" "$base/v1/deploy.createDeployment")
  floor=$(taskset -c "$LOAD_CPUS" "$BUILD_DIR/bench/api/db_floor" --dsn "$VELTO_TEST_MYSQL_DSN" \
    --id d_bench --threads "$CONNS" --seconds "$DURATION")
  floor_rps=$(echo "$floor" | sed -n 's/.*pairs\/s=\([0-9.]*\).*/\1/p')
  floor_p99=$(echo "$floor" | sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p')
  # The same program held to the server's two cores: what the client side of the two
  # statements alone costs there, before any HTTP.
  floor2=$(taskset -c "$SERVER_CPUS" "$BUILD_DIR/bench/api/db_floor" --dsn "$VELTO_TEST_MYSQL_DSN" \
    --id d_bench --threads "$CONNS" --seconds "$DURATION")
  floor2_rps=$(echo "$floor2" | sed -n 's/.*pairs\/s=\([0-9.]*\).*/\1/p')
  floor2_p99=$(echo "$floor2" | sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p')

  # Memory under 60 s of getDeployment load.
  ( run_wrk 60 -s "$work/get.lua" "$base/v1/deploy.getDeployment" >/dev/null ) &
  load=$!
  sleep 30
  rss30=$(rss_mib)
  wait "$load"
  rss60=$(rss_mib)

  echo
  echo "connections=$CONNS duration=${DURATION}s server cpus=$SERVER_CPUS"
  printf '%-18s %12s %10s\n' "" "requests/s" "p99"
  printf '%-18s %12s %10s\n' "nginx static" "$nginx_rps" "$nginx_p99"
  printf '%-18s %12s %10s   %s x nginx (target >= 0.5)\n' "liveness" "$live_rps" "$live_p99" "$(ratio "$live_rps" "$nginx_rps")"
  printf '%-18s %12s %10s\n' "db floor (pairs)" "$floor_rps" "${floor_p99}ms"
  printf '%-18s %12s %10s\n' "db floor, 2 cores" "$floor2_rps" "${floor2_p99}ms"
  printf '%-18s %12s %10s   %s x db floor (target >= 0.7), %s x the 2-core floor\n' "getDeployment" "$get_rps" "$get_p99" "$(ratio "$get_rps" "$floor_rps")" "$(ratio "$get_rps" "$floor2_rps")"
  # What getDeployment could reach on these two cores if everything it does beyond one bare
  # HTTP exchange (liveness) and the two bare statements (the 2-core floor) cost nothing: the
  # two costs per request added up.
  bound=$(python3 -c "print(f'{1 / (1 / float($live_rps) + 1 / float($floor2_rps)):.0f}')")
  printf '%-18s %12s %10s   %s x db floor\n' "  at zero overhead" "$bound" "" "$(ratio "$bound" "$floor_rps")"
  printf '%-18s %12s %10s\n' "createDeployment" "$create_rps" "$create_p99"
  echo "resident memory under load: ${rss30} MiB at 30 s, ${rss60} MiB at 60 s (target <= 128 MiB, flat)"
fi

if [[ $SUITES == *go* ]]; then
  go_port=$(bench_free_port)
  taskset -c "$SERVER_CPUS" "$BUILD_DIR/go-lean" -addr "127.0.0.1:$go_port" \
    -dsn "$VELTO_TEST_MYSQL_DSN" >"$work/go-lean.log" 2>&1 &
  pids+=($!)
  go_base="http://127.0.0.1:$go_port"
  bench_await 0.1 "$go_base/v1/liveness"
  # Both answer the benchmark's key before anything is measured.
  for b in "$base" "$go_base"; do
    CONNS=8 run_wrk 2 -s "$work/get.lua" "$b/v1/deploy.getDeployment" >/dev/null
  done
  results=$work/go-rounds.txt
  : >"$results"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for round in $(seq 1 "$ROUNDS"); do
    for case in $GO_CONNS live64; do
      if [ "$case" = live64 ]; then
        c=64 path=/v1/liveness script=()
      else
        c=$case path=/v1/deploy.getDeployment script=(-s "$work/get.lua")
      fi
      order=("$base" "$go_base")
      if [ $((round % 2)) = 0 ]; then order=("$go_base" "$base"); fi
      for b in "${order[@]}"; do
        read -r rps p99 avg < <(CONNS=$c run_wrk "$GO_DURATION" "${script[@]}" "$b$path")
        who=ours
        [ "$b" = "$go_base" ] && who=go
        echo "$round $case $who $rps $(ms "$p99") $(ms "$avg")" >>"$results"
      done
    done
    echo "bench: go round $round of $ROUNDS done (load $(cut -d' ' -f1-3 /proc/loadavg))"
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  echo
  echo "against go-lean: $ROUNDS rounds of ${GO_DURATION}s, server cpus=$SERVER_CPUS," \
    "load average $load_before before, $load_after after"
  python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
data = {}
for rnd, case, who, rps, p99, avg in rows:
    data.setdefault(case, {}).setdefault(rnd, {})[who] = (float(rps), float(p99), float(avg))
def span(xs):
    return f"{min(xs):5.2f} {statistics.median(xs):5.2f} {max(xs):5.2f}"
print(f"{'route, connections':26} {'ours req/s':>10} {'go req/s':>9} {'req/s ratio min/med/max':>24}"
      f" {'ours p99':>9} {'go p99':>8} {'p99 ratio min/med/max':>22}")
for case, rounds in data.items():
    pairs = [r for r in rounds.values() if "ours" in r and "go" in r]
    ours = [p["ours"] for p in pairs]
    go = [p["go"] for p in pairs]
    rps = [o[0] / g[0] for o, g in zip(ours, go)]
    p99 = [o[1] / g[1] for o, g in zip(ours, go)]
    name = "liveness, 64" if case == "live64" else f"getDeployment, {case}"
    print(f"{name:26} {statistics.median(o[0] for o in ours):10.0f} {statistics.median(g[0] for g in go):9.0f}"
          f" {span(rps):>24} {statistics.median(o[1] for o in ours):7.2f}ms {statistics.median(g[1] for g in go):6.2f}ms"
          f" {span(p99):>22}")
    if case == "1":
        lat = [g[2] / o[2] for o, g in zip(ours, go)]
        print(f"{'  mean latency a request':26} {statistics.median(o[2] for o in ours):8.3f}ms"
              f" {statistics.median(g[2] for g in go):7.3f}ms {span(lat):>24}  (go / ours: above 1 is faster)")
PY
fi
