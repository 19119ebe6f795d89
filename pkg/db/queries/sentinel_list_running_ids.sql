-- name: ListRunningSentinelIDsAndImages :many
SELECT id, image, region_id
FROM sentinels
WHERE desired_state = 'running'
  AND id > ?
ORDER BY id ASC
LIMIT ?
