-- name: ListAllSentinelsByRegion :many
SELECT pk, id, workspace_id, project_id, environment_id, k8s_name, k8s_address, region_id, image, running_image, desired_state, health, desired_replicas, available_replicas, deploy_status, cpu_millicores, memory_mib, created_at, updated_at FROM `sentinels`
WHERE region_id = ? AND pk > ?
ORDER BY pk ASC
LIMIT ?
