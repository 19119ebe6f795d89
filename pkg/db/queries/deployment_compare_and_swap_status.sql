-- name: CompareAndSwapDeploymentStatus :execresult
UPDATE deployments
SET status = ?, updated_at = ?
WHERE id = ?
AND status = ?
