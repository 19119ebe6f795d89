-- name: InsertDeploymentChange :exec
INSERT INTO `deployment_changes` (
    resource_type,
    resource_id,
    region_id,
    created_at
) VALUES (
    ?,
    ?,
    ?,
    ?
)
