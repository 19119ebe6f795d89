-- name: UpdateDeploymentStatusIfActive :exec
UPDATE deployments
SET status = ?, updated_at = ?
WHERE id = ?
  AND status NOT IN (/*SLICE:terminal_statuses*/?)
