-- name: FindFrontlineRoutesForRollback :many
SELECT
    id,
    project_id,
    environment_id,
    fully_qualified_domain_name,
    deployment_id,
    sticky,
    created_at,
    updated_at
FROM frontline_routes
WHERE
  environment_id = ?
  AND sticky IN (/*SLICE:sticky*/?)
ORDER BY created_at ASC
