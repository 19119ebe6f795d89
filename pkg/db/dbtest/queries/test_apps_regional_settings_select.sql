-- name: TestSelectAppRegionalSetting :one
SELECT workspace_id, replicas, horizontal_autoscaling_policy_id, created_at, updated_at FROM app_regional_settings
WHERE app_id = ? AND environment_id = ? AND region_id = ?
