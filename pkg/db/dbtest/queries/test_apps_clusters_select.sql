-- name: TestSelectCluster :one
SELECT region_id, last_heartbeat_at FROM clusters WHERE id = ?
