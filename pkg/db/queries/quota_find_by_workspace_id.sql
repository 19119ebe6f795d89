-- name: FindQuotaByWorkspaceID :one
SELECT pk, workspace_id, requests_per_month, logs_retention_days, audit_logs_retention_days, team, allocated_cpu_millicores_total, allocated_memory_mib_total, allocated_storage_mib_total, max_cpu_millicores_per_instance, max_memory_mib_per_instance, max_storage_mib_per_instance, max_concurrent_builds FROM quota WHERE workspace_id = ?
