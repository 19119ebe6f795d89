-- name: TestInsertAcmeChallenge :execresult
INSERT INTO `acme_challenges` (domain_id, workspace_id, token, challenge_type, `authorization`, status, expires_at, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
