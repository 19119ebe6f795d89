-- name: UpsertQuota :exec
INSERT INTO quota (
    workspace_id,
    audit_logs_retention_days,
    team
) VALUES (?, ?, ?)
    ON DUPLICATE KEY UPDATE
                         audit_logs_retention_days = VALUES(audit_logs_retention_days)
