-- name: UpdateDeploymentStatusBatch :exec
UPDATE deployments
SET status = ?, updated_at = ?
WHERE id IN (/*SLICE:ids*/?)
