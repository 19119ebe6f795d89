#!/usr/bin/env bash
# shellcheck disable=SC2154  # work, api_pid, token: set by bench/lib.sh
# Whether callers without a key can lock everyone else out of the `api` program: each case runs
# one attack against a fresh program with TLS while a legitimate probe runs beside it, in
# processes of their own, and prints what the probe got, its latency and the program's resident
# memory. Run by hand; loopback only; ~20 minutes for all cases.
#
#   bench/admission.sh                                   # every case
#   CASES="tls-silent heads-64 honest-64" bench/admission.sh
#   API_BIN=../other/out/build/api/api bench/admission.sh   # another build of the program
#
# Cases (the attacker never has a key; every connection is TLS on the program's one port):
#   tls-silent        TLS_COUNT (10,000) TCP connections that send nothing, held HOLD (12) s
#   tls-partial       the same, each sending 6 bytes of a ClientHello (16 03 01 02 00 01)
#   tls-hello         the same, each sending a whole ClientHello (one captured from Python's
#                     TLS client) and then nothing
#   tls-renew         RENEW_COUNT (1,100) silent connections, dropped and opened anew every
#                     RENEW_EVERY (10) s, RENEW_ROUNDS (3) times
#   heads-N           N connections each sending the head of POST /v1/deploy.createDeployment
#                     with Content-Length: 10485760 and no body; a connection the server answers
#                     or closes is replaced at once, for PROBE_SECONDS
#   heads-N-trickle   the same, then one body byte a second
#   h2-announce       one HTTP/2 connection keeping H2_STREAMS (200) streams open that announce
#                     content-length 10485760 and send no DATA (replaced when answered or reset)
#   tls-quiet-N       N TLS connections that complete the handshake and send nothing, held HOLD
#                     s; made by QUIET_WORKERS (8) processes, at most 800 handshakes pending at
#                     once (no probe)
#   chunked-N         N concurrent chunked bodies of 10 MiB of [1,1,...] (no key) from fast
#                     senders, 64 KiB chunks (no probe)
#   honest-N          N concurrent 10 MiB bodies of [1,1,...] with Content-Length (no key), as
#                     fast as the server reads them; at most 128 handshakes pending at once
# N is any number: heads-6, heads-64, heads-1000, tls-quiet-10000, honest-256, ...
#
# Probes (bench/admission.py says exactly what they do), 5 requests a second on a fixed schedule,
# for PROBE_SECONDS (15) s, tls-renew for its whole length, honest-N until every body is answered:
#   tls  tls-* cases: a fresh connection, a full handshake, GET /v1/liveness
#   h1   heads-*, h2-announce, honest-*: POST /v1/deploy.getDeployment with the seed's root key
#        and a 26-byte body, HTTP/1.1 over TLS from a keep-alive pool (new connections only when
#        no idle one is left)
#   h2   the same request over one HTTP/2 connection (TLS, ALPN h2), a stream each
# Printed per case and probe: requests, answers 200, failures, the outcomes ("200:75",
# "503:5@9ms", "handshake:closed:12@2ms", "answer:timeout:3@20000ms": a status, or the step
# that failed and how, with the median time of those failures), p50/p90/p99/max latency of the
# answers 200 in ms (client-side, from the request's scheduled start, connection and handshake
# included), the program's resident memory (VmRSS)
# at rest before the attack, at its peak during the case (VmHWM when it rose during the case,
# else the highest VmRSS read every 50 ms) and the difference, what the attacker saw, and the
# load average at the start and end of the case.
#
# The program is the build's `api` (built here with the project's default optimised build type,
# RelWithDebInfo; a Debug or sanitizer build folder is refused) unless API_BIN names another.
# Needs ~20,000 descriptors: `ulimit -n` is raised to the hard limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD_DIR=${BUILD_DIR:-out}
ALL_CASES="tls-silent tls-partial tls-hello tls-renew heads-6 heads-64 heads-1000
  heads-6-trickle heads-64-trickle heads-1000-trickle h2-announce tls-quiet-10000
  tls-quiet-18000 chunked-32 honest-32 honest-64 honest-256 honest-1000"
CASES=${CASES:-$ALL_CASES}
CASES=${CASES//,/ }
PROBE_SECONDS=${PROBE_SECONDS:-15}
HOLD=${HOLD:-12}
TLS_COUNT=${TLS_COUNT:-10000}
RENEW_COUNT=${RENEW_COUNT:-1100}
RENEW_EVERY=${RENEW_EVERY:-10}
RENEW_ROUNDS=${RENEW_ROUNDS:-3}
H2_STREAMS=${H2_STREAMS:-200}
QUIET_WORKERS=${QUIET_WORKERS:-8}
# Debian's Python, for Debian's python3-h2.
PY=${PY:-/usr/bin/python3}
build_api=0
if [ -z "${API_BIN:-}" ]; then build_api=1; fi
API_BIN=${API_BIN:-$root/$BUILD_DIR/build/api/api}
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_work bench-admission
ulimit -n "$(ulimit -Hn)"

if ! "$PY" -c 'import h2' 2>/dev/null; then
  echo "bench: installing python3-h2"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-h2 >/dev/null
fi
if [ "$build_api" = 1 ]; then
  scripts/setup >/dev/null
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cache=$BUILD_DIR/CMakeCache.txt
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  if [ "${build_type:-RelWithDebInfo}" = Debug ] ||
    grep -Eq '^VELTO_(SANITIZE|TSAN):BOOL=ON' "$cache"; then
    echo "bench: $BUILD_DIR is a debug or sanitizer build; use an optimised one (BUILD_DIR=...)" >&2
    exit 1
  fi
  cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target api >/dev/null
  echo "api: $API_BIN (${build_type:-RelWithDebInfo})"
else
  echo "api: $API_BIN"
fi

bench_db_start
bench_seed
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$api_pid/status"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
helper() { "$PY" bench/admission.py "$@"; }

# start_api NAME: a fresh program with TLS, answering, its key cache warm; then 2 s of rest.
start_api() {
  port=$(bench_free_port)
  bench_config "$port" "http://127.0.0.1:9" "max_request_body_size = $((10 << 20))"
  cat >>"$work/velto.toml" <<TOML
[tls]
cert_file = "$work/server.crt"
key_file = "$work/server.key"
TOML
  bench_start_api "$work/api-$1.log" "$API_BIN"
  bench_await 0.1 -k "https://127.0.0.1:$port/v1/liveness"
  local warm=()
  for kind in tls h1 h2; do
    helper probe --kind "$kind" --port "$port" --token "$token" --seconds 1 \
      --out "$work/warm-$kind.json" &
    warm+=($!)
  done
  for j in "${warm[@]}"; do wait "$j"; done
  sleep 2
}

# run_case NAME: one row (a row per probe) of the table.
run_case() {
  local name=$1 n probes=() attack=() seconds=$PROBE_SECONDS while_file=""
  local base=${name%-trickle}
  n=${base##*-}
  case $name in
    tls-silent | tls-partial | tls-hello)
      attack=(--count "$TLS_COUNT" --hold "$HOLD"); probes=(tls) ;;
    tls-renew)
      attack=(--count "$RENEW_COUNT" --rounds "$RENEW_ROUNDS" --every "$RENEW_EVERY")
      seconds=$((RENEW_ROUNDS * RENEW_EVERY)); probes=(tls) ;;
    heads-*-trickle) attack=(--count "$n" --hold "$PROBE_SECONDS" --trickle); probes=(h1 h2) ;;
    heads-*) attack=(--count "$n" --hold "$PROBE_SECONDS"); probes=(h1 h2) ;;
    h2-announce) attack=(--count "$H2_STREAMS" --hold "$PROBE_SECONDS"); probes=(h1 h2) ;;
    tls-quiet-*) attack=(--count "$n" --hold "$HOLD" --workers "$QUIET_WORKERS") ;;
    chunked-*) attack=(--count "$n") ;;
    honest-*) attack=(--count "$n"); probes=(h1 h2); while_file=$work/attack.running ;;
    *) echo "bench: unknown case $name" >&2; return 1 ;;
  esac
  start_api "$name"
  local rest hwm0 load_start
  rest=$(kib VmRSS)
  hwm0=$(kib VmHWM)
  load_start=$(loadavg)
  rm -f "$work"/probe-*.json "$work/attack.json" "$work/sampled.json" "$work/stop"
  touch "$work/attack.running"
  helper sample --pid "$api_pid" --stop-file "$work/stop" --out "$work/sampled.json" &
  local sampler=$!
  helper attack --case "$name" --port "$port" --running-file "$work/attack.running" \
    --out "$work/attack.json" "${attack[@]}" &
  local jobs=($!) probe_args=()
  for kind in "${probes[@]}"; do
    helper probe --kind "$kind" --port "$port" --token "$token" --seconds "$seconds" \
      --while-file "$while_file" --out "$work/probe-$kind.json" &
    jobs+=($!)
    probe_args+=(--probe "$work/probe-$kind.json")
  done
  for j in "${jobs[@]}"; do wait "$j"; done
  touch "$work/stop"
  wait "$sampler"
  local hwm peak=0
  hwm=$(kib VmHWM)
  if [ "$hwm" -gt "$hwm0" ]; then peak=$hwm; fi
  helper row --case "$name" --attack "$work/attack.json" "${probe_args[@]}" \
    --sampled "$work/sampled.json" --rest "$rest" --peak "$peak" \
    --load-start "$load_start" --load-end "$(loadavg)"
  bench_stop_api
}

# shellcheck disable=SC2206  # the names split on blanks
case_list=($CASES)
echo "cases: ${case_list[*]}"
echo "probe ${PROBE_SECONDS}s at 5/s; TLS attacks held ${HOLD}s; memory in MiB; $(nproc) CPUs"
helper row --header
for c in "${case_list[@]}"; do run_case "$c"; done
