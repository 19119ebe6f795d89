-- name: FindRegionByPlatformAndName :one
SELECT pk, id, name, platform, can_schedule FROM regions WHERE platform = ? AND name = ? LIMIT 1
