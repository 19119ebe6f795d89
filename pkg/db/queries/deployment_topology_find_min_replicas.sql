-- name: FindDeploymentTopologyMinReplicas :many
SELECT region_id, autoscaling_replicas_min
FROM deployment_topology
WHERE deployment_id = ?
