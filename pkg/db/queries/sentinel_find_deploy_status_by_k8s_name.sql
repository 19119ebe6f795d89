-- name: FindSentinelDeployContextByK8sName :one
SELECT id, deploy_status, image AS desired_image, running_image, desired_replicas FROM sentinels WHERE k8s_name = ? LIMIT 1
