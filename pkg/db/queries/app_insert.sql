-- name: InsertApp :exec
INSERT INTO apps (id, workspace_id, project_id, name, slug, default_branch, delete_protection, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
