-- name: FindLatestReadyDeploymentByAppAndEnv :one
SELECT id
FROM deployments
WHERE app_id = ?
  AND environment_id = ?
  AND status = 'ready'
  AND id != ?
ORDER BY created_at DESC
LIMIT 1
