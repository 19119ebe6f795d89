-- name: FindProjectById :one
SELECT pk, id, workspace_id, name, slug, depot_project_id, delete_protection, created_at, updated_at FROM projects WHERE id = ?
