-- name: ListPreviewEnvironments :many
SELECT pk, id, workspace_id, project_id, app_id, slug, description, delete_protection, created_at, updated_at
FROM environments
WHERE slug = 'preview'
AND pk > ?
ORDER BY pk ASC
LIMIT ?
