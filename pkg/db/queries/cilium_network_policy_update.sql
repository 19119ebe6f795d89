-- name: UpdateCiliumNetworkPolicyByEnvironmentRegionAndName :exec
UPDATE `cilium_network_policies` SET policy = ?, updated_at = ? WHERE environment_id = ? AND region_id = ? AND k8s_name = ?
