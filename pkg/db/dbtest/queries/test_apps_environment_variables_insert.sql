-- name: TestInsertAppEnvironmentVariable :exec
INSERT INTO app_environment_variables (app_id, environment_id, `key`, value)
VALUES (?, ?, ?, ?)
