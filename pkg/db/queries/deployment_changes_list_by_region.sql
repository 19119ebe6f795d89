-- name: ListDeploymentChangesByRegionAll :many
SELECT pk, resource_type, resource_id, region_id, created_at
FROM `deployment_changes`
WHERE pk > ? AND region_id = ?
ORDER BY pk ASC
LIMIT ?
