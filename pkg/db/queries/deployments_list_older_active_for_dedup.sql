-- name: ListOlderActiveDeploymentsForDedup :many
SELECT id, invocation_id
FROM deployments
WHERE app_id = ?
  AND environment_id = ?
  AND git_branch = ?
  AND status IN ('pending', 'awaiting_approval')
  AND created_at < ?
  AND id != ?
ORDER BY created_at ASC
