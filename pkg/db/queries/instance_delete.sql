-- name: DeleteInstance :exec
DELETE FROM instances WHERE k8s_name = ? AND region_id = ?
