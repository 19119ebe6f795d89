-- name: DeleteAppById :exec
DELETE FROM apps WHERE id = ?
