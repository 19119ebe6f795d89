-- name: ListAllCiliumNetworkPoliciesByRegion :many
SELECT pk, id, workspace_id, project_id, app_id, environment_id, deployment_id, k8s_name, k8s_namespace, region_id, policy, created_at, updated_at FROM `cilium_network_policies`
WHERE region_id = ? AND pk > ?
ORDER BY pk ASC
LIMIT ?
