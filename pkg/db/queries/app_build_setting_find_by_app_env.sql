-- name: FindAppBuildSettingByAppEnv :one
SELECT pk, workspace_id, app_id, environment_id, dockerfile, docker_context, watch_paths, auto_deploy, created_at, updated_at FROM `app_build_settings` WHERE app_id = ? AND environment_id = ?
