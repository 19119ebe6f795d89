-- name: InsertDeploymentStep :exec
INSERT INTO `deployment_steps` (
workspace_id,
project_id,
app_id,
environment_id,
deployment_id,
step,
started_at
)
VALUES (
?,
?,
?,
?,
?,
?,
?
) ON DUPLICATE KEY UPDATE
started_at = VALUES(started_at),
ended_at = NULL,
error = NULL
