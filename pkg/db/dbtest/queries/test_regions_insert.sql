-- name: TestInsertRegion :execresult
INSERT INTO `regions` (id, name, platform, can_schedule)
VALUES (?, ?, ?, ?)
