-- name: UpdateCustomDomainFailed :exec
UPDATE custom_domains
SET verification_status = ?, verification_error = ?, updated_at = ?
WHERE id = ?
