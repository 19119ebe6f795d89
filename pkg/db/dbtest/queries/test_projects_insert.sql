-- name: TestInsertProject :execresult
INSERT INTO `projects` (id, workspace_id, name, slug, depot_project_id, delete_protection, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
