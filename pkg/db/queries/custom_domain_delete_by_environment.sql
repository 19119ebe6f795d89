-- name: DeleteCustomDomainsByEnvironmentId :exec
DELETE FROM custom_domains WHERE environment_id = ?
