#!/usr/bin/env bash
# shellcheck disable=SC2154  # work, api_pid, token: set by bench/lib.sh
# Whether callers without a key can lock everyone else out of the `api` program: each case runs
# one attack against a fresh program with TLS while legitimate probes run beside it, in
# processes of their own, and prints what the probes got, their latency and the program's
# resident memory. Run by hand; loopback only; ~30 minutes for all cases.
#
#   bench/admission.sh                                   # every case
#   CASES="tls-silent heads-64 honest-64" bench/admission.sh
#   API_BIN=../other/out/build/api/api bench/admission.sh   # another build of the program
#   PROBES="tls h1" CASES=h2-hpack bench/admission.sh    # fewer probes beside the newer cases
#
# Cases (the attacker never has a key; every connection is TLS on the program's one port, but
# for the cases ending in -plain, which run the program without TLS):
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
#   h2-hpack          H2_CONNS (4) HTTP/2 connections x 250 streams; each stream's head refers
#                     255 times (one byte each, an indexed field) to one field of 4,053 bytes
#                     put into the HPACK dynamic table once a connection: 1,041,925 bytes
#                     decoded a head (HPACK sizes), just under the 1 MiB limit, for ~300 sent;
#                     it announces content-length 30 and sends no DATA; renewed when answered
#   h1-trickle-N      N HTTP/1.1 connections each sending `GET /v1/liveness` heads one byte at
#                     a time, a head every TRICKLE_PERIOD (8) s, the next head's first byte in
#                     the same write as this one's last: never between requests; reconnected
#                     when the server closes them (h1-trickle-N-plain: the same in cleartext)
#   h2-wait-N         N HTTP/2 connections each keeping one stream open whose head announces
#                     content-length 30 and sends no DATA, renewed after its answer
#   small-bodies-N    N HTTP/1.1 heads of POST /v1/deploy.createDeployment announcing
#                     Content-Length: 65536 and sending 1 body byte; reconnected when closed
#   h2-small-bodies   H2_CONNS (4) HTTP/2 connections x 250 such streams (content-length 65536,
#                     1 byte of DATA), renewed when answered; a stream answered 503 is sent
#                     again at once announcing half as much (down to 2 bytes), so that the
#                     crumbs of room that 65,536-byte shares leave are taken too
#   h2-noread-N       N HTTP/2 connections x 250 streams of GET /openapi.yaml, windows opened
#                     to the largest, the socket never read after the server's SETTINGS
#   h2-413-hold       3 HTTP/2 connections x 2 streams each sending a body without
#                     content-length past the body limit (10 MiB + 1 MiB, as the windows allow),
#                     then holding the stream open with a PING a second; a stream the server
#                     resets is sent again. Probes h1-big and h2-big beside the usual ones
#   half-close        HALF_CLOSE_TRIES (5) times each: GET /v1/liveness, getDeployment and
#                     createDeployment with the key, the whole request then FIN (shutdown of the
#                     sending side, no close_notify); prints what each got (no probe)
#                     (half-close-plain: the same in cleartext)
# N is any number: heads-6, heads-64, heads-1000, tls-quiet-10000, honest-256, ...
# The newer cases (from h2-hpack on) come up first, ENGINE_WORKERS (8) processes making at most
# ENGINE_PENDING (64) handshakes at once (more, on a loaded machine, makes the server time out
# handshakes and heads while they queue, and the attack never reaches the bound), until every
# connection was up once, none more came up for 5 s, or RAMP (60) s passed; then the probes
# start and the attack is held PROBE_SECONDS + 1 s. Their attacker reports its connections
# (made, up at once, closed by the server and after how long), its streams and the answers.
#
# Probes (bench/admission.py says exactly what they do), 5 requests a second on a fixed schedule,
# for PROBE_SECONDS (15) s, tls-renew for its whole length, honest-N until every body is answered:
#   tls  tls-* cases: a fresh connection, a full handshake, GET /v1/liveness
#   h1   heads-*, h2-announce, honest-*: POST /v1/deploy.getDeployment with the seed's root key
#        and a 26-byte body, HTTP/1.1 over TLS from a keep-alive pool (new connections only when
#        no idle one is left)
#   h2   the same request over one HTTP/2 connection (TLS, ALPN h2), a stream each
#   h1-create, h2-create  the same for POST /v1/deploy.createDeployment (a 110-byte body; the
#        program's control plane is the Connect peer of scripts/ctrl-peer)
#   h1-big, h2-big  h2-413-hold: getDeployment with its body padded by blanks to 5 MiB, one a
#        second
# The newer cases run PROBES (tls h1 h2 h1-create h2-create); in cleartext, h1 and h1-create
# without TLS (the program speaks HTTP/2 only over TLS).
# Printed per case and probe: requests, answers 2xx (200; createDeployment's 201), failures, the
# share of answers 2xx, the outcomes ("200:75", "503:5@9ms", "handshake:closed:12@2ms",
# "answer:timeout:3@20000ms": a status, or the step that failed and how, with the median time of
# those failures), p50/p90/p99/max latency of the answers 2xx in ms (client-side, from the
# request's scheduled start, connection and handshake included), the program's resident memory
# (VmRSS) at rest before the attack, at its peak during the case (VmHWM when it rose during the
# case, else the highest VmRSS read every 50 ms) and the difference, what the attacker saw, and the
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
  tls-quiet-18000 chunked-32 honest-32 honest-64 honest-256 honest-1000
  h2-hpack h1-trickle-4120 h1-trickle-4120-plain h2-wait-4300 small-bodies-900
  h2-small-bodies h2-noread-40 h2-413-hold half-close half-close-plain"
CASES=${CASES:-$ALL_CASES}
CASES=${CASES//,/ }
PROBE_SECONDS=${PROBE_SECONDS:-15}
HOLD=${HOLD:-12}
TLS_COUNT=${TLS_COUNT:-10000}
RENEW_COUNT=${RENEW_COUNT:-1100}
RENEW_EVERY=${RENEW_EVERY:-10}
RENEW_ROUNDS=${RENEW_ROUNDS:-3}
H2_STREAMS=${H2_STREAMS:-200}
H2_CONNS=${H2_CONNS:-4}
HALF_CLOSE_TRIES=${HALF_CLOSE_TRIES:-5}
QUIET_WORKERS=${QUIET_WORKERS:-8}
ENGINE_WORKERS=${ENGINE_WORKERS:-8}
ENGINE_PENDING=${ENGINE_PENDING:-64}
TRICKLE_PERIOD=${TRICKLE_PERIOD:-8}
RAMP=${RAMP:-60}
# The probes of the cases that name none of their own.
PROBES=${PROBES:-tls h1 h2 h1-create h2-create}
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
# shellcheck disable=SC2119  # no command prefix: the peer runs on any processor
bench_ctrl_peer
if [ -z "$ctrl_url" ]; then
  echo "bench: the Connect peer did not start: $work/peer.log" >&2
  exit 1
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$api_pid/status"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
helper() { "$PY" bench/admission.py "$@"; }

# start_api NAME [plain]: a fresh program with TLS (in cleartext with `plain`), answering, its
# key cache and its pools warm; then 2 s of rest.
start_api() {
  port=$(bench_free_port)
  bench_config "$port" "$ctrl_url" "max_request_body_size = $((10 << 20))"
  local kinds=(tls h1 h2 h1-create h2-create) plain=() scheme=https
  if [ "${2:-}" = plain ]; then
    kinds=(h1 h1-create) plain=(--plain) scheme=http
  else
    cat >>"$work/velto.toml" <<TOML
[tls]
cert_file = "$work/server.crt"
key_file = "$work/server.key"
TOML
  fi
  bench_start_api "$work/api-$1.log" "$API_BIN"
  bench_await 0.1 -k "$scheme://127.0.0.1:$port/v1/liveness"
  local warm=()
  for kind in "${kinds[@]}"; do
    helper probe --kind "$kind" --port "$port" --token "$token" --seconds 1 "${plain[@]}" \
      --out "$work/warm-$kind.json" &
    warm+=($!)
  done
  for j in "${warm[@]}"; do wait "$j"; done
  sleep 2
}

# run_case NAME: one row (a row per probe) of the table.
run_case() {
  local name=$1 n probes=() attack=() seconds=$PROBE_SECONDS while_file="" start_file=""
  local base=${name%-trickle} mode=tls plain=() default_probes
  base=${base%-plain}
  n=${base##*-}
  if [ "$name" != "${name%-plain}" ]; then mode=plain plain=(--plain); fi
  # shellcheck disable=SC2206  # the names split on blanks
  default_probes=($PROBES)
  if [ "$mode" = plain ]; then default_probes=(h1 h1-create); fi
  # The newer attacks come up first (a file says when), then are held while the probes run.
  local ready=(--ready-file "$work/attack.ready" --ramp "$RAMP" --hold "$((PROBE_SECONDS + 1))"
    --workers "$ENGINE_WORKERS" --pending "$ENGINE_PENDING" "${plain[@]}")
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
    h2-hpack | h2-small-bodies)
      attack=(--count "$H2_CONNS" --streams 250 "${ready[@]}"); probes=("${default_probes[@]}") ;;
    h1-trickle-* | small-bodies-*)
      attack=(--count "$n" --period "$TRICKLE_PERIOD" "${ready[@]}")
      probes=("${default_probes[@]}") ;;
    h2-wait-*) attack=(--count "$n" --streams 1 "${ready[@]}"); probes=("${default_probes[@]}") ;;
    h2-noread-*)
      attack=(--count "$n" --streams 250 "${ready[@]}"); probes=("${default_probes[@]}") ;;
    h2-413-hold)
      attack=(--count 3 --streams 2 "${ready[@]}"); probes=("${default_probes[@]}" h1-big h2-big) ;;
    half-close | half-close-plain)
      attack=(--count "$HALF_CLOSE_TRIES" --token "$token" "${plain[@]}") ;;
    *) echo "bench: unknown case $name" >&2; return 1 ;;
  esac
  if [[ " ${attack[*]} " == *" --ready-file "* ]]; then
    start_file=$work/attack.ready
  fi
  start_api "$name" "$mode"
  local rest hwm0 load_start
  rest=$(kib VmRSS)
  hwm0=$(kib VmHWM)
  load_start=$(loadavg)
  rm -f "$work"/probe-*.json "$work/attack.json" "$work/sampled.json" "$work/stop" \
    "$work/attack.ready"
  touch "$work/attack.running"
  helper sample --pid "$api_pid" --stop-file "$work/stop" --out "$work/sampled.json" &
  local sampler=$!
  helper attack --case "$name" --port "$port" --running-file "$work/attack.running" \
    --out "$work/attack.json" "${attack[@]}" &
  local jobs=($!) probe_args=()
  for kind in "${probes[@]}"; do
    local rate=5
    if [[ $kind == *-big ]]; then rate=1; fi
    helper probe --kind "$kind" --port "$port" --token "$token" --seconds "$seconds" \
      --rate "$rate" --while-file "$while_file" --start-file "$start_file" "${plain[@]}" \
      --out "$work/probe-$kind.json" &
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
