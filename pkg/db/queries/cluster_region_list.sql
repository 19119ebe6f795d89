-- name: ListRegions :many
SELECT id, name, platform FROM regions
