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
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_work bench-bodies

scripts/setup >/dev/null
if [ -n "$build_targets" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target $build_targets >/dev/null
fi

bench_db_start
# shellcheck disable=SC2119
bench_ctrl_peer

python3 - "$work/body.json" <<'PY'
import sys
limit = 10 << 20
n = (limit - 1) // 2
with open(sys.argv[1], "w") as f:
    f.write("[" + "1," * (n - 1) + "1]")
PY

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$api_pid/status"; }

printf '%6s  %-28s %10s %14s %14s %8s\n' N answers "peak MiB" "at end MiB" "settled MiB" "wall s"
for n in $NS; do
  port=$(bench_free_port)
  bench_config "$port" "$ctrl_url" "max_request_body_size = $((10 << 20))"
  bench_start_api "$work/api-$n.log" "$API_BIN"
  base="http://127.0.0.1:$port"
  bench_await 0.1 "$base/health/live"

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
  bench_stop_api
done
