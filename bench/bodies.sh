#!/usr/bin/env bash
# Peak and settled memory of the `api` program under N concurrent 10 MiB bodies, on loopback:
# each body is `[1,1,...,1]` (the densest JSON the decoder knows) sent to getDeployment without
# a key, so the server reads and parses it before it answers 400; or it refuses it (503, 408)
# when the body budget has no room in time.
#
#   bench/bodies.sh                          # N = 1 16 64 256, ~2 minutes
#   NS="64" SETTLE=30 bench/bodies.sh
#   API_BIN=../other/out/build/api/api bench/bodies.sh   # another build of the program
#
# Each N gets a fresh server. Printed per N: the answers by status (000: no answer at all),
# the peak resident set (VmHWM), the resident set when the last answer came and SETTLE
# seconds (default 10) later, and the wall time of the burst.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD_DIR=${BUILD_DIR:-out}
NS=${NS:-1 16 64 256}
SETTLE=${SETTLE:-10}
# A given API_BIN is taken as it is; otherwise the program is built first.
build_targets=""
if [ -z "${API_BIN:-}" ]; then build_targets="api"; fi
if [ ! -f "$BUILD_DIR/gen/proto/ctrl_v1.binpb" ]; then build_targets="$build_targets velto_ctrlv1_descriptor_set"; fi
API_BIN=${API_BIN:-$BUILD_DIR/build/api/api}
work=$root/$BUILD_DIR/bench-bodies
mkdir -p "$work"
chmod 700 "$work"

scripts/setup >/dev/null
if [ -n "$build_targets" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target $build_targets >/dev/null
fi

pids=()
db_started=0
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$db_started" = 1 ]; then scripts/dev-db stop || true; fi
}
trap cleanup EXIT INT TERM

if ! scripts/dev-db status >/dev/null 2>&1; then db_started=1; fi
scripts/dev-db start >/dev/null
# shellcheck disable=SC1091
source "$BUILD_DIR/dev-db/env"

BUILD_DIR=$BUILD_DIR scripts/ctrl-peer --port 0 >"$work/peer.log" 2>&1 &
pids+=($!)
ctrl_url=""
for _ in $(seq 1 600); do
  ctrl_url=$(sed -n 's/^velto-connect-peer listening on //p' "$work/peer.log" | head -n1)
  [ -n "$ctrl_url" ] && break
  sleep 0.1
done

python3 - "$work/body.json" <<'PY'
import sys
limit = 10 << 20
n = (limit - 1) // 2
with open(sys.argv[1], "w") as f:
    f.write("[" + "1," * (n - 1) + "1]")
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$api_pid/status"; }

printf '%6s  %-28s %10s %14s %14s %8s\n' N answers "peak MiB" "at end MiB" "settled MiB" "wall s"
for n in $NS; do
  port=$(free_port)
  cat >"$work/velto.toml" <<TOML
region = "bench"
http_port = $port
redis_url = "r"
max_request_body_size = $((10 << 20))
[database]
primary = "\${VELTO_BENCH_DSN}"
[control]
url = "$ctrl_url"
token = "bench"
TOML
  VELTO_BENCH_DSN=$VELTO_TEST_MYSQL_DSN "$API_BIN" --config "$work/velto.toml" 2>"$work/api-$n.log" &
  api_pid=$!
  pids+=($api_pid)
  base="http://127.0.0.1:$port"
  until curl -fsS "$base/health/live" >/dev/null 2>&1; do sleep 0.1; done

  start=$(date +%s.%N)
  rm -f "$work"/status-*
  clients=()
  for i in $(seq 1 "$n"); do
    # -T streams the file (no copy in the client); "Expect:" off, as most clients send it.
    curl -sS -o /dev/null -w '%{http_code}\n' -X POST -T "$work/body.json" \
      -H 'Content-Type: application/json' -H 'Expect:' --max-time 120 \
      "$base/v1/deploy.getDeployment" >"$work/status-$i" 2>/dev/null &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  end=$(date +%s.%N)
  at_end=$(kib VmRSS)
  sleep "$SETTLE"
  settled=$(kib VmRSS)
  peak=$(kib VmHWM)
  answers=$(cat "$work"/status-* | sort | uniq -c | awk '{printf "%s:%s ", $2, $1}')
  printf '%6s  %-28s %10s %14s %14s %8.1f\n' "$n" "$answers" "$((peak / 1024))" \
    "$((at_end / 1024))" "$((settled / 1024))" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')"
  kill -TERM "$api_pid"
  wait "$api_pid" 2>/dev/null || true
done
