-- name: UpdateAppDeployments :exec
UPDATE apps SET current_deployment_id = ?, is_rolled_back = ?, updated_at = ? WHERE id = ?
