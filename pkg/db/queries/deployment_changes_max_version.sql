-- name: GetDeploymentChangesMaxVersion :one
SELECT CAST(COALESCE(MAX(pk), 0) AS UNSIGNED) AS max_version
FROM `deployment_changes`
WHERE region_id = ?
