-- name: UpsertAppBuildSettings :exec
INSERT INTO app_build_settings (
    workspace_id,
    app_id,
    environment_id,
    dockerfile,
    docker_context,
    watch_paths,
    auto_deploy,
    created_at,
    updated_at
) VALUES (
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?
)
ON DUPLICATE KEY UPDATE
    dockerfile = VALUES(dockerfile),
    docker_context = VALUES(docker_context),
    watch_paths = VALUES(watch_paths),
    auto_deploy = VALUES(auto_deploy),
    updated_at = VALUES(updated_at)
