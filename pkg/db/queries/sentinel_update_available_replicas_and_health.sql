-- name: UpdateSentinelAvailableReplicasAndHealth :exec
UPDATE sentinels
SET available_replicas = ?, health = ?, updated_at = ?
WHERE k8s_name = ?
