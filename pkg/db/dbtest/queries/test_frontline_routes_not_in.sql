-- name: TestListFrontlineRouteIdsNotIn :many
SELECT id FROM frontline_routes
WHERE deployment_id = ? AND id NOT IN (/*SLICE:ids*/?)
ORDER BY id
