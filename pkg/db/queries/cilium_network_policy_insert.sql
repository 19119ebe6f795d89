-- name: InsertCiliumNetworkPolicy :exec
INSERT INTO cilium_network_policies (id, workspace_id, project_id, app_id, environment_id, deployment_id, k8s_name, k8s_namespace, region_id, policy, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
