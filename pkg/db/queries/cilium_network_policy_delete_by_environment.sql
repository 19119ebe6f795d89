-- name: DeleteCiliumNetworkPoliciesByEnvironmentId :exec
DELETE FROM cilium_network_policies WHERE environment_id = ?
