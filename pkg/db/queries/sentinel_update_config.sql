-- name: UpdateSentinelConfig :exec
UPDATE sentinels
SET image = ?, cpu_millicores = ?, memory_mib = ?, desired_replicas = ?, deploy_status = ?, updated_at = ?
WHERE id = ?
