-- name: UpdateSentinelDeployStatus :exec
UPDATE sentinels
SET deploy_status = ?, updated_at = ?
WHERE id = ?
