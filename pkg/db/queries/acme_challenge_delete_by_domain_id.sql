-- name: DeleteAcmeChallengeByDomainID :exec
DELETE FROM acme_challenges WHERE domain_id = ?
