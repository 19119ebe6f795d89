-- name: TestInsertAppRegionalSetting :exec
INSERT INTO app_regional_settings (workspace_id, app_id, environment_id, region_id, replicas, horizontal_autoscaling_policy_id, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
