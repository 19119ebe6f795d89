-- name: UpsertRegion :exec
INSERT INTO regions (
    id,
    name,
    platform
)
VALUES (
           ?,
           ?,
           ?
       )
    ON DUPLICATE KEY UPDATE name = name
