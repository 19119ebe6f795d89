-- name: TestDeleteFrontlineRoutesByDeployment :exec
DELETE FROM frontline_routes WHERE deployment_id = ?
