# Seeds the benchmarks' rows into the private database (scripts/dev-db, its env sourced): a
# root key with the create and read permissions, acting for a workspace that holds one
# deployment with two routes. Sets `token`, the key's bearer secret, and writes
# "$work/get.lua", the wrk script of getDeployment with that key.
bench_seed() {
  token="sk_bench_$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')"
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
  cat >"$work/get.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"deploymentId":"d_bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
}
