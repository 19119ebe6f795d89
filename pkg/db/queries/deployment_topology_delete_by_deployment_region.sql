-- name: DeleteDeploymentTopologyByDeploymentRegion :exec
DELETE FROM `deployment_topology`
WHERE deployment_id = ?
  AND region_id = ?
