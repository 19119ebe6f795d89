-- name: TestSelectRegion :one
SELECT pk, id, name, platform, can_schedule FROM `regions` WHERE pk = ?
