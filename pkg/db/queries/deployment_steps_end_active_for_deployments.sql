-- name: EndActiveDeploymentStepsForDeployments :exec
UPDATE `deployment_steps`
SET ended_at = ?, error = ?
WHERE deployment_id IN (/*SLICE:deployment_ids*/?) AND ended_at IS NULL
