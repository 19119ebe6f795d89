-- name: FindRegionById :one
SELECT pk, id, name, platform, can_schedule FROM regions WHERE id = ? LIMIT 1
