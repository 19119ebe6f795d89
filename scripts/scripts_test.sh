#!/usr/bin/env bash
# Checks the developer scripts on a scratch copy of them: scripts/test installs what is
# missing before it builds, and stops the private database only when it started it;
# scripts/dev-db holds to the port VELTO_DEV_DB_PORT names. The database is real (MariaDB);
# setup, cmake and ctest are stand-ins that write down how they were called.
# Then what the README tells an operator to wait for and to expect in the log, run as
# written against the real program (its path is the one argument):
#   scripts/scripts_test.sh out/build/api/api
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
api_bin=${1:-}
[ -x "$api_bin" ] || { echo "FAIL: no api program at '$api_bin' (the one argument)" >&2; exit 1; }
work=$(mktemp -d)
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/db" "$work/bin"
cp "$src/scripts/test" "$src/scripts/dev-db" "$tree/scripts/"
cp "$src/db/schema.sql" "$tree/db/"
cat >"$tree/scripts/setup" <<'SH'
#!/usr/bin/env bash
echo "setup" >>"$CALLS"
SH
for tool in cmake ctest; do
  cat >"$work/bin/$tool" <<SH
#!/usr/bin/env bash
echo "$tool \$* dsn=\${VELTO_TEST_MYSQL_DSN:-}" >>"\$CALLS"
SH
done
chmod +x "$tree/scripts/setup" "$work/bin/cmake" "$work/bin/ctest"

export CALLS=$work/calls PATH=$work/bin:$PATH VELTO_DEV_DB_DIR=$work/db
unset BUILD_DIR CMAKE_ARGS JOBS VELTO_SKIP_DB VELTO_DEV_DB_PORT VELTO_TEST_MYSQL_DSN
db=$tree/scripts/dev-db
listener=""
api=""
waiter=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  [ -n "$api" ] && kill -KILL "$api" 2>/dev/null
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null
  "$db" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$CALLS" ] && sed 's/^/  calls: /' "$CALLS" >&2
  exit 1
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_of_env() { sed -n 's/.*@tcp(127\.0\.0\.1:\([0-9]*\)).*/\1/p' "$VELTO_DEV_DB_DIR/env" | head -n1; }

# --- scripts/test with no database running: set-up first, a database for ctest, stopped after.
: >"$CALLS"
"$tree/scripts/test" -L unit >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "scripts/test failed"; }
[ "$(head -n1 "$CALLS")" = "setup" ] || fail "scripts/test did not run scripts/setup first"
grep -q '^ctest .* -L unit dsn=velto:' "$CALLS" || fail "ctest ran without the database's DSN"
"$db" status && fail "scripts/test left running the database it started"

# --- scripts/test with a database already running: used and left running, on its port.
"$db" start >/dev/null
port=$(cat "$VELTO_DEV_DB_DIR/port")
: >"$CALLS"
"$tree/scripts/test" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "scripts/test failed"; }
"$db" status || fail "scripts/test stopped a database it had not started"
[ "$(cat "$VELTO_DEV_DB_DIR/port")" = "$port" ] || fail "the running database moved"
grep -q "^ctest .*dsn=velto:.*@tcp(127.0.0.1:$port)/" "$CALLS" || fail "ctest got another DSN"
"$db" stop

# --- scripts/dev-db on a chosen port.
want=$(free_port)
VELTO_DEV_DB_PORT=$want "$db" start >/dev/null || fail "start on port $want failed"
[ "$(port_of_env)" = "$want" ] || fail "start ignored VELTO_DEV_DB_PORT=$want (env says $(port_of_env))"
other=$(free_port)
if VELTO_DEV_DB_PORT=$other "$db" start >"$work/out" 2>&1; then
  fail "start asked for port $other succeeded while the server runs on $want"
fi
grep -q "already running on port $want" "$work/out" || fail "unclear refusal: $(cat "$work/out")"
"$db" start >/dev/null || fail "start without a port did not reuse the running server"
[ "$(port_of_env)" = "$want" ] || fail "start without a port moved the server"
VELTO_DEV_DB_PORT=$other "$db" restart >/dev/null || fail "restart on port $other failed"
"$db" start >/dev/null
[ "$(port_of_env)" = "$other" ] || fail "restart ignored VELTO_DEV_DB_PORT=$other"
"$db" stop

for bad in abc 0 65536 -1 "80 81"; do
  if VELTO_DEV_DB_PORT=$bad "$db" start >"$work/out" 2>&1; then fail "port \"$bad\" accepted"; fi
  grep -q "VELTO_DEV_DB_PORT must be a port number" "$work/out" || fail "port \"$bad\": $(cat "$work/out")"
done
"$db" status && fail "a refused start left a server running"

# A chosen port that is taken fails at once, with the reason.
python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$work/taken" &
listener=$!
for _ in $(seq 1 600); do [ -s "$work/taken" ] && break; sleep 0.1; done
taken=$(cat "$work/taken")
[ -n "$taken" ] || fail "the stand-in listener did not start"
started=$(date +%s)
if VELTO_DEV_DB_PORT=$taken "$db" start >"$work/out" 2>&1; then fail "start on a taken port succeeded"; fi
[ $(($(date +%s) - started)) -lt 30 ] || fail "start on a taken port took until the timeout"
grep -q "exited while starting on port $taken" "$work/out" || fail "taken port: $(cat "$work/out")"
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
listener=""

# --- The README's start-up wait and shutdown lines, against the real program.
readme=$src/README.md
# The wait on /health/live and the pattern of the API port's line, as the README writes them
# for port 7070.
wait_cmd=$(sed -n 's|^    \(until curl -fs http://127\.0\.0\.1:7070/health/live.*\)$|\1|p' "$readme" | head -n1)
[ -n "$wait_cmd" ] || fail "README: no start-up wait on GET /health/live"
pattern=$(sed -n "s/.*\`grep -E '\(msg=listening[^']*\)'\`.*/\1/p" "$readme" | head -n1)
[ -n "$pattern" ] || fail "README: no pattern for the API port's msg=listening line"
"$db" start >/dev/null
# shellcheck disable=SC1091
source "$VELTO_DEV_DB_DIR/env"
dead_collector=$(free_port)  # nothing listens there
# start_api HTTP_PORT METRICS_PORT: the program in the background, its log in $work/api.log.
start_api() {
  cat >"$work/velto.toml" <<TOML
platform = "scripts-test"
region = "local"
http_port = $1
redis_url = "redis://127.0.0.1:6379"

[database]
primary = "\${VELTO_DATABASE_PRIMARY}"

[control]
url = "http://127.0.0.1:$dead_collector"
token = "\${VELTO_CONTROL_TOKEN}"

[observability.metrics]
prometheus_port = $2

[observability.tracing]
sample_rate = 1.0
TOML
  VELTO_DATABASE_PRIMARY=$VELTO_TEST_MYSQL_DSN VELTO_CONTROL_TOKEN=scripts-test \
    OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:$dead_collector \
    "$api_bin" --config "$work/velto.toml" >"$work/api.out" 2>"$work/api.log" &
  api=$!
}
# wait_exit SECONDS: the program's exit status in $api_status; fails when it still runs then.
wait_exit() {
  for _ in $(seq 1 $(($1 * 10))); do
    if ! kill -0 "$api" 2>/dev/null; then
      api_status=0
      wait "$api" || api_status=$?
      api=""
      return
    fi
    sleep 0.1
  done
  fail "the program still runs $1 s on; its log: $(cat "$work/api.log")"
}

api_port=$(free_port)
metrics_port=$(free_port)
start_api "$api_port" "$metrics_port"
timeout 120 bash -c "${wait_cmd//7070/$api_port}" ||
  fail "the README's wait did not end; the log: $(cat "$work/api.log")"
api_pattern=${pattern//7070/$api_port}
[ "$(grep -cE "$api_pattern" "$work/api.log")" = 1 ] ||
  fail "the README's pattern /$api_pattern/ does not find the one line: $(cat "$work/api.log")"
grep -E "msg=listening .* addr=[^ ]*:$metrics_port\$" "$work/api.log" | grep -qE "$api_pattern" &&
  fail "the README's pattern takes the metrics port's line for the API port's"
# The line's shape, as the README's example shows it.
grep -qE "msg=listening instance\.id=[^ ]+ instance\.platform=[^ ]+ instance\.region=[^ ]+ instance\.version=[^ ]+ srv=http addr=[^ ]*:$api_port\$" "$work/api.log" ||
  fail "the API port's line is not the README's: $(grep msg=listening "$work/api.log")"
# A body that stops coming gets the HTTP layer's own 408 at the read time-out (10 s), in
# plain text, with the text the README quotes.
python3 - "$api_port" "$readme" <<'PY' || fail "the HTTP layer's 408 is not the README's"
import re, socket, sys
quoted = re.search(r"plain-text\s+`(408 [^`]*)`", open(sys.argv[2]).read())
if not quoted:
    sys.exit("README: no plain-text 408 quoted")
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
s.sendall(b"POST /v1/deploy.getDeployment HTTP/1.1\r\nHost: localhost\r\n"
          b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
answer = b""
while chunk := s.recv(65536):
    answer += chunk
head, _, body = answer.decode().partition("\r\n\r\n")
if (not head.startswith("HTTP/1.1 408 ") or
        "\r\ncontent-type: text/plain; charset=utf-8" not in head.lower() or
        body != quoted.group(1)):
    sys.exit("README: %r\nanswer: %r" % (quoted.group(1), answer))
PY
# With a dead collector, the shutdown writes the lines the README lists, in its order.
kill -TERM "$api"
wait_exit 60
[ "$api_status" = 1 ] || fail "a stop with a dead collector exited $api_status, not 1"
python3 - "$readme" "$work/api.log" <<'PY' || fail "the shutdown lines differ from the README's"
import re, sys
text = "telemetry not delivered at shutdown"
def kind(line):  # the level and the message
    m = re.search(r'level=(\S+) (?:.*? )?msg=("(?:[^"\\]|\\.)*"|\S+)', line)
    return (m.group(1), m.group(2)) if m else (None, line)
readme = open(sys.argv[1]).read().split("\n## Shutdown\n", 1)[1].split("\n## ", 1)[0]
want = [kind(l) for l in readme.splitlines() if l.startswith("    level=") and text in l]
got = [kind(l) for l in open(sys.argv[2]).read().splitlines() if text in l]
if not want or want != got:
    sys.exit("README: %s\nlog:    %s" % (want, got))
PY
grep -qF "shutdown failed: telemetry not delivered at shutdown: " "$work/api.out" ||
  fail "standard output: $(cat "$work/api.out")"

# The metrics port on the API's port number: its line comes first and looks like the API
# port's (the README says so), then the API port fails to bind and the program exits 1;
# the README's wait on /health/live has not ended by then, and never does.
start_api "$api_port" "$api_port"
timeout 120 bash -c "${wait_cmd//7070/$api_port}" &
waiter=$!
wait_exit 120
[ "$api_status" = 1 ] || fail "two servers on one port: exit status $api_status, not 1"
grep -qE "$api_pattern" "$work/api.log" ||
  fail "no metrics port's line before the failure: $(cat "$work/api.log")"
kill -0 "$waiter" 2>/dev/null || fail "the README's wait ended for a start that failed"
kill "$waiter"
wait "$waiter" 2>/dev/null || true
waiter=""
"$db" stop

echo "scripts: ok"
