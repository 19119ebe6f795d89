-- name: InsertDeploymentTopology :exec
INSERT INTO `deployment_topology` (
    workspace_id,
    deployment_id,
    region_id,
    autoscaling_replicas_min,
    autoscaling_replicas_max,
    autoscaling_threshold_cpu,
    autoscaling_threshold_memory,
    desired_status,
    created_at
) VALUES (
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?,
    ?
)
