-- name: TestSelectDeploymentChange :one
SELECT pk, resource_type, resource_id, region_id, created_at FROM `deployment_changes` WHERE pk = ?
