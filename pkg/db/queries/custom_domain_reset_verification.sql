-- name: ResetCustomDomainVerification :exec
UPDATE custom_domains
SET verification_status = ?,
    check_attempts = ?,
    verification_error = NULL,
    last_checked_at = NULL,
    invocation_id = ?,
    updated_at = ?
WHERE id = ?
