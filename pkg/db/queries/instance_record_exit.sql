-- name: RecordInstanceExit :exec
UPDATE instances
SET container_status = ?
WHERE k8s_name = ?
	AND region_id = ?
	AND (
		CAST(JSON_VALUE(container_status, '$.restartCount') AS UNSIGNED) < CAST(? AS UNSIGNED)
		OR (
			CAST(JSON_VALUE(container_status, '$.restartCount') AS UNSIGNED) = CAST(? AS UNSIGNED)
			AND (
				JSON_VALUE(container_status, '$.lastTerminationState.finishedAt') IS NULL
				OR CAST(JSON_VALUE(container_status, '$.lastTerminationState.finishedAt') AS UNSIGNED) < CAST(? AS UNSIGNED)
			)
		)
	)
