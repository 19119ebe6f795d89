-- name: TestFindKeyForVerification :one
select
    k.id,
    k.workspace_id,
    k.for_workspace_id,
    k.name,
    k.meta,
    k.expires,
    k.deleted_at_m,
    k.enabled,
    k.last_used_at,

    ws.enabled  as workspace_enabled,
    fws.enabled as for_workspace_enabled,

    COALESCE(
        (
            SELECT JSON_ARRAYAGG(p.slug)
            FROM keys_permissions kp
            JOIN permissions p ON kp.permission_id = p.id
            WHERE kp.key_id = k.id
        ),
        JSON_ARRAY()
    ) as permissions

from `keys` k
left join workspaces ws on ws.id = k.workspace_id
left join workspaces fws on fws.id = k.for_workspace_id

where k.hash = ?
  and k.deleted_at_m is null
