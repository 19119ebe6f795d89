-- name: UpsertAppRegionalSettings :exec
INSERT INTO app_regional_settings (
    workspace_id,
    app_id,
    environment_id,
    region_id,
    replicas,
    created_at,
    updated_at
) VALUES (
             ?,
             ?,
             ?,
             ?,
             ?,
             ?,
             ?
         )
    ON DUPLICATE KEY UPDATE
                         replicas = VALUES(replicas),
                         updated_at = VALUES(updated_at)
