-- name: UpdateDeploymentTopologyDesiredStatus :exec
UPDATE `deployment_topology`
SET desired_status = ?, updated_at = ?
WHERE deployment_id = ?
  AND region_id = ?
