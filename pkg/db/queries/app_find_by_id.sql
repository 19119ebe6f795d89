-- name: FindAppById :one
SELECT pk, id, workspace_id, project_id, name, slug, default_branch, current_deployment_id, is_rolled_back, delete_protection, created_at, updated_at FROM apps WHERE id = ?
