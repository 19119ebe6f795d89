#!/usr/bin/env bash
# User-space instructions per request of the `api` program, counted by callgrind, in total and
# in the request log line (the logging middleware without the steps inside it): repeatable on
# a loaded machine, where requests per second are not.
#
#   bench/request_instructions.sh             # GET /v1/liveness and POST /v1/deploy.getDeployment
#   SECONDS_MEASURED=20 bench/request_instructions.sh
#
# The server runs under valgrind with a private MariaDB (scripts/dev-db) seeded as bench/api.sh
# does (one key with two permissions, one deployment); each route gets 3 s of wrk to warm up, then the counters are zeroed and
# SECONDS_MEASURED (default 10) seconds of wrk at 4 connections are counted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD_DIR=${BUILD_DIR:-out}
SECONDS_MEASURED=${SECONDS_MEASURED:-10}
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_work bench-instructions
rm -f "$work"/callgrind.*

for tool in valgrind callgrind_control callgrind_annotate wrk; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install valgrind wrk)"; exit 1; }
done
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target api >/dev/null

bench_db_start
bench_seed

port=$(bench_free_port)
# Liveness and getDeployment need no control plane: its address may point nowhere.
bench_config "$port" "http://127.0.0.1:9"
bench_start_api "$work/api.log" valgrind --tool=callgrind \
  --callgrind-out-file="$work/callgrind.%p" "$BUILD_DIR/build/api/api"
base="http://127.0.0.1:$port"
bench_await 0.3 "$base/v1/liveness"

# measure NAME WRK-ARGS...: prints "NAME requests total/request logging/request".
measure() {
  local name=$1
  shift
  wrk -t1 -c4 -d3s "$@" >/dev/null
  callgrind_control -z "$api_pid" >/dev/null
  local count
  count=$(wrk -t1 -c4 -d"${SECONDS_MEASURED}"s "$@" | awk '/requests in/ {print $1}')
  callgrind_control -d "$name" "$api_pid" >/dev/null
  local dump
  dump=$(grep -l "^desc: Trigger: dump $name$" "$work"/callgrind.*.* | head -n1)
  callgrind_annotate --inclusive=yes --threshold=100 "$dump" >"$work/$name.txt" 2>/dev/null
  python3 - "$work/$name.txt" "$count" "$name" <<'PY'
import re, sys
text, count, name = open(sys.argv[1], errors="replace").read(), int(sys.argv[2]), sys.argv[3]
def ir(pattern):
    # Inclusive counts; a function may be listed more than once (under each file it was
    # inlined from): the largest entry covers the whole of it.
    counts = [int(line.split()[0].replace(",", ""))
              for line in text.splitlines() if re.search(pattern, line)]
    return max(counts, default=0)
total = ir(r"PROGRAM TOTALS")
# The logging middleware's lambda, and inside it the call of the steps it wraps.
outer = ir(r"middleware_logging\.cc:velto::zen::WithLogging.*Session&\) const( \[|$)")
inner = ir(r"std_function\.h:velto::zen::WithLogging.*Session&\) const( \[|$)")
print(f"{name:14} {count:7d} requests  {total / count:9.0f} instructions/request  "
      f"{(outer - inner) / count:7.0f} in the log line")
PY
}
measure liveness "$base/v1/liveness"
measure getDeployment -s "$work/get.lua" "$base/v1/deploy.getDeployment"
