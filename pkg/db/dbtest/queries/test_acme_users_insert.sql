-- name: TestInsertAcmeUser :execresult
INSERT INTO `acme_users` (id, workspace_id, encrypted_key, registration_uri, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?)
