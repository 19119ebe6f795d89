-- name: UpdateCustomDomainInvocationID :exec
UPDATE custom_domains
SET invocation_id = ?, updated_at = ?
WHERE id = ?
