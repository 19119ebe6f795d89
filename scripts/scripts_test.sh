#!/usr/bin/env bash
# Checks the developer scripts on a scratch copy of them: scripts/test installs what is
# missing before it builds, and stops the private database only when it started it;
# scripts/dev-db holds to the port VELTO_DEV_DB_PORT names. The database is real (MariaDB);
# setup, cmake and ctest are stand-ins that write down how they were called.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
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
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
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

echo "scripts: ok"
