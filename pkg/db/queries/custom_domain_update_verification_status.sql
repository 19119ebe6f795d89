-- name: UpdateCustomDomainVerificationStatus :exec
UPDATE custom_domains
SET verification_status = ?, updated_at = ?
WHERE id = ?
