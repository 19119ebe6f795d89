-- name: TestCountDeploymentsByWorkspace :one
SELECT COUNT(*) FROM `deployments` WHERE workspace_id = ?
