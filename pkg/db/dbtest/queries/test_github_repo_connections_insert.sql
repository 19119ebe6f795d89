-- name: TestInsertGithubRepoConnection :execresult
INSERT INTO `github_repo_connections` (workspace_id, project_id, app_id, installation_id, repository_id, repository_full_name, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
