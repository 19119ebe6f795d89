-- name: HasNewerActiveDeployment :one
SELECT EXISTS (
    SELECT 1 FROM deployments
    WHERE app_id = ?
      AND environment_id = ?
      AND git_branch <=> ?
      AND status NOT IN ('failed', 'skipped', 'stopped', 'superseded', 'cancelled')
      AND created_at > ?
      AND id != ?
) AS has_newer
