-- name: RecordInstanceCrashLoopBackOff :exec
UPDATE instances
SET container_status = JSON_SET(
	container_status,
	'$.waiting', JSON_OBJECT('reason', 'CrashLoopBackOff')
)
WHERE k8s_name = ?
	AND region_id = ?
	AND CAST(JSON_VALUE(container_status, '$.restartCount') AS UNSIGNED) <= CAST(? AS UNSIGNED)
