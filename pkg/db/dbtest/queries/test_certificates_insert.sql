-- name: TestInsertCertificate :execresult
INSERT INTO `certificates` (id, workspace_id, hostname, certificate, encrypted_private_key, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
