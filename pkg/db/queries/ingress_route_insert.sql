-- name: InsertFrontlineRoute :exec
INSERT INTO frontline_routes (id, project_id, app_id, deployment_id, environment_id, fully_qualified_domain_name, sticky, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
