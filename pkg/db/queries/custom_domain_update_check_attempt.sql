-- name: UpdateCustomDomainCheckAttempt :exec
UPDATE custom_domains
SET check_attempts = ?, last_checked_at = ?, updated_at = ?
WHERE id = ?
