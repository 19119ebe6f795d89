-- name: FindVerifiedCustomDomainByDomainExcludingWorkspace :one
SELECT pk, id, workspace_id, project_id, app_id, environment_id, domain, challenge_type, verification_status, verification_token, ownership_verified, cname_verified, target_cname, last_checked_at, check_attempts, verification_error, domain_connect_provider, domain_connect_url, invocation_id, created_at, updated_at FROM custom_domains
WHERE domain = ?
  AND workspace_id != ?
  AND verification_status = 'verified'
LIMIT 1
