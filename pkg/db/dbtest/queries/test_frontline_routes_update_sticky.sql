-- name: TestUpdateFrontlineRoutesSticky :execrows
UPDATE frontline_routes
SET sticky = ?, updated_at = ?
WHERE id IN (/*SLICE:ids*/?)
