-- name: TestSelectAppRuntimeSetting :one
SELECT pk, workspace_id, app_id, environment_id, port, cpu_millicores, memory_mib, storage_mib, command, healthcheck, shutdown_signal, upstream_protocol, sentinel_config, openapi_spec_path, created_at, updated_at FROM `app_runtime_settings` WHERE pk = ?
