-- name: FindDeploymentRegions :many
SELECT r.pk, r.id, r.name, r.platform, r.can_schedule
FROM `deployment_topology` dt
         INNER JOIN `regions` r ON dt.region_id = r.id
WHERE dt.deployment_id = ?
