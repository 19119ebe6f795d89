-- name: InsertSentinel :exec
INSERT INTO sentinels (id, workspace_id, environment_id, project_id, k8s_address, k8s_name, region_id, image, desired_replicas, cpu_millicores, memory_mib, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
