-- name: DeleteSentinelsByEnvironmentId :exec
DELETE FROM sentinels WHERE environment_id = ?
