-- name: EndActiveDeploymentStepsWithError :exec
UPDATE `deployment_steps`
SET ended_at = ?, error = ?
WHERE deployment_id = ? AND ended_at IS NULL
