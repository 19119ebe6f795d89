# shellcheck shell=bash disable=SC2154
# What the benchmarks that run the `api` program on loopback share: a private work folder, the
# private MariaDB (scripts/dev-db), the Connect peer, the program's configuration, starting the
# program and waiting for it, the benchmark rows, and clean-up of all of it on exit.
#
# Sourced by a script that has already run, from the repository's root:
#   set -euo pipefail
#   root=$(cd "$(dirname "$0")/.." && pwd); cd "$root"; BUILD_DIR=${BUILD_DIR:-out}
#   source bench/lib.sh
# Sourcing sets the exit trap. The variables it keeps for the script: work, pids (processes
# killed on exit), api_pid, ctrl_url, token. A script with clean-up of its own defines
# bench_on_exit, run on exit after the processes are stopped and before the database is.
# (`root` and `BUILD_DIR` come from the script: hence the disabled SC2154.)

pids=()
api_pid=""
db_started=0

bench_cleanup() {
  if [ -n "$api_pid" ]; then kill -TERM "$api_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  if [ -n "$api_pid" ]; then wait "$api_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if declare -F bench_on_exit >/dev/null; then bench_on_exit; fi
  if [ "$db_started" = 1 ]; then scripts/dev-db stop >/dev/null || true; fi
}
trap bench_cleanup EXIT INT TERM

# bench_work NAME: sets `work` to the folder NAME under the build folder, made, private to us.
bench_work() {
  work=$root/$BUILD_DIR/$1
  mkdir -p "$work"
  chmod 700 "$work"
}

# A TCP port on loopback free at the moment of asking.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the private MariaDB unless it runs already (then it is left running on exit) and
# sources its variables (VELTO_TEST_MYSQL_DSN, VELTO_DEV_DB_DIR).
bench_db_start() {
  if ! scripts/dev-db status >/dev/null 2>&1; then db_started=1; fi
  scripts/dev-db start >/dev/null
  # shellcheck disable=SC1091
  source "$BUILD_DIR/dev-db/env"
}

# bench_ctrl_peer [PREFIX...]: starts the Connect peer (answering at once) under the command
# PREFIX (e.g. taskset -c 2-7) and sets `ctrl_url` to its address (empty if it never said).
bench_ctrl_peer() {
  BUILD_DIR=$BUILD_DIR "$@" scripts/ctrl-peer --port 0 >"$work/peer.log" 2>&1 &
  pids+=($!)
  ctrl_url=""
  for _ in $(seq 1 600); do
    ctrl_url=$(sed -n 's/^velto-connect-peer listening on //p' "$work/peer.log" | head -n1)
    [ -n "$ctrl_url" ] && break
    sleep 0.1
  done
}

# bench_config PORT CONTROL-URL [KEYS]: writes "$work/velto.toml": the program on PORT, the
# private database, the control plane at CONTROL-URL; KEYS (lines of top-level keys) go before
# the tables. A script appends tables of its own after these.
bench_config() {
  local keys=${3:-}
  if [ -n "$keys" ]; then keys+=$'\n'; fi
  cat >"$work/velto.toml" <<TOML
region = "bench"
http_port = $1
redis_url = "r"
${keys}[database]
primary = "\${VELTO_BENCH_DSN}"
[control]
url = "$2"
token = "\${VELTO_BENCH_CTRL_TOKEN}"
TOML
}

# bench_start_api LOG COMMAND...: runs COMMAND (the program, or a wrapper and the program) with
# "$work/velto.toml" and its standard error to LOG, in the background; sets `api_pid`.
bench_start_api() {
  local log=$1
  shift
  VELTO_BENCH_DSN=$VELTO_TEST_MYSQL_DSN VELTO_BENCH_CTRL_TOKEN=bench \
    "$@" --config "$work/velto.toml" 2>"$log" &
  api_pid=$!
}

# bench_await SECONDS CURL-ARGUMENTS...: asks again every SECONDS until curl succeeds.
bench_await() {
  local every=$1
  shift
  until curl -fsS "$@" >/dev/null 2>&1; do sleep "$every"; done
}

# Stops the program started last and waits for it to end.
bench_stop_api() {
  kill -TERM "$api_pid"
  wait "$api_pid" 2>/dev/null || true
  api_pid=""
}

# Seeds the benchmarks' rows into the private database (bench_db_start first): a root key with
# the create and read permissions, acting for a workspace that holds one deployment with two
# routes. Sets `token`, the key's bearer secret, and writes "$work/get.lua", the wrk script of
# getDeployment with that key.
bench_seed() {
  token="sk_bench_$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')"
  local hash
  hash=$(printf '%s' "$token" | openssl dgst -sha256 -binary | openssl base64 -A)
  "$(command -v mariadb || command -v mysql)" --no-defaults --protocol=socket \
    --socket="$VELTO_DEV_DB_DIR/mysqld.sock" -uroot velto <<SQL
DELETE FROM keys_permissions WHERE key_id = 'key_bench';
DELETE FROM \`keys\` WHERE id = 'key_bench';
DELETE FROM permissions WHERE workspace_id = 'ws_bench_root';
DELETE FROM frontline_routes WHERE deployment_id = 'd_bench';
DELETE FROM deployments WHERE id = 'd_bench';
DELETE FROM apps WHERE id = 'app_bench';
DELETE FROM projects WHERE id = 'proj_bench';
DELETE FROM workspaces WHERE id IN ('ws_bench_root', 'ws_bench');
INSERT INTO workspaces (id, org_id, name, slug) VALUES ('ws_bench_root', 'o', 'r', 'r'), ('ws_bench', 'o', 'b', 'b');
INSERT INTO \`keys\` (id, hash, workspace_id, for_workspace_id, name) VALUES ('key_bench', '$hash', 'ws_bench_root', 'ws_bench', 'bench');
INSERT INTO permissions (id, workspace_id, slug) VALUES ('perm_bench_c', 'ws_bench_root', 'project.*.create_deployment'), ('perm_bench_r', 'ws_bench_root', 'project.*.read_deployment');
INSERT INTO keys_permissions (key_id, permission_id, workspace_id) VALUES ('key_bench', 'perm_bench_c', 'ws_bench_root'), ('key_bench', 'perm_bench_r', 'ws_bench_root');
INSERT INTO projects (id, workspace_id, name, slug, created_at) VALUES ('proj_bench', 'ws_bench', 'Bench', 'bench', 1);
INSERT INTO apps (id, workspace_id, project_id, name, slug, created_at) VALUES ('app_bench', 'ws_bench', 'proj_bench', 'Web', 'web', 1);
INSERT INTO deployments (id, k8s_name, workspace_id, project_id, environment_id, app_id, status, created_at) VALUES ('d_bench', 'd-bench', 'ws_bench', 'proj_bench', 'env_bench', 'app_bench', 'ready', 1);
INSERT INTO frontline_routes (id, project_id, app_id, deployment_id, environment_id, fully_qualified_domain_name, created_at) VALUES ('fr_bench_1', 'proj_bench', 'app_bench', 'd_bench', 'env_bench', 'bench-1.velto.app', 1), ('fr_bench_2', 'proj_bench', 'app_bench', 'd_bench', 'env_bench', 'bench-2.velto.app', 1);
SQL
  bench_wrk_post "$work/get.lua" '{"deploymentId":"d_bench"}'
}

# bench_wrk_post FILE BODY: writes the wrk script that POSTs the JSON BODY with the key of
# bench_seed (`token`).
bench_wrk_post() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '$2'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
}
