-- name: UpdateProjectDepotID :exec
UPDATE projects SET depot_project_id = ?, updated_at = ? WHERE id = ?
