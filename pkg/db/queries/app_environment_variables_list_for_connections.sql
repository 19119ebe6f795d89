-- name: ListEnvVarsForRepoConnections :many
SELECT aev.app_id, aev.`key`, aev.value
FROM app_environment_variables aev
INNER JOIN apps a ON a.id = aev.app_id
INNER JOIN environments e ON e.app_id = a.id AND e.id = aev.environment_id
INNER JOIN github_repo_connections gc ON gc.app_id = a.id
WHERE gc.installation_id = ?
  AND gc.repository_id = ?
  AND e.slug = CASE
    WHEN CAST(? AS SIGNED) = 1 THEN 'preview'
    WHEN ? = COALESCE(NULLIF(a.default_branch, ''), 'main')
    THEN 'production'
    ELSE 'preview'
  END
