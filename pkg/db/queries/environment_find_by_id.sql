-- name: FindEnvironmentById :one
SELECT pk, id, workspace_id, project_id, app_id, slug, description, delete_protection, created_at, updated_at FROM environments WHERE id = ?
