-- name: ReassignFrontlineRoute :exec
UPDATE frontline_routes
SET deployment_id = ?, updated_at = ?
WHERE id = ?
