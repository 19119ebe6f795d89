-- name: ListProgressingDeploymentsByEnvironmentId :many
SELECT id, invocation_id
FROM deployments
WHERE environment_id = ?
  AND status IN (/*SLICE:progressing_statuses*/?)
