-- name: FlipSentinelDeployStatusIfProgressing :execrows
UPDATE sentinels SET
  deploy_status = ?,
  updated_at = ?
WHERE id = ?
  AND deploy_status = 'progressing'
