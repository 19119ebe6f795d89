-- name: SetWorkspaceK8sNamespace :exec
UPDATE `workspaces`
SET k8s_namespace = ?
WHERE id = ? AND k8s_namespace IS NULL
