-- name: TestInsertAppBuildSetting :execresult
INSERT INTO `app_build_settings` (workspace_id, app_id, environment_id, dockerfile, docker_context, watch_paths, auto_deploy, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
