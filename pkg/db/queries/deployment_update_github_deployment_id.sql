-- name: UpdateDeploymentGithubDeploymentId :exec
UPDATE deployments
SET github_deployment_id = ?, updated_at = ?
WHERE id = ?
