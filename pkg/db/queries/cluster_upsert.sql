-- name: UpsertCluster :exec
INSERT INTO clusters (
    id,
    region_id,
    last_heartbeat_at
)
VALUES (
           ?,
           ?,
           ?
       )
    ON DUPLICATE KEY UPDATE
                         last_heartbeat_at = ?
