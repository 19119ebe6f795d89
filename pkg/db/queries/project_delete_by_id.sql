-- name: DeleteProjectById :exec
DELETE FROM projects WHERE id = ?
