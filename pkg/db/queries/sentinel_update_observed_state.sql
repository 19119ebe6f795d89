-- name: UpdateSentinelObservedState :exec
UPDATE sentinels
SET available_replicas = ?, health = ?, running_image = ?, updated_at = ?
WHERE k8s_name = ?
