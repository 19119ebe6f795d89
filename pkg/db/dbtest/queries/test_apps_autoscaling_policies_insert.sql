-- name: TestInsertHorizontalAutoscalingPolicy :exec
INSERT INTO horizontal_autoscaling_policies (id, replicas_min, replicas_max, cpu_threshold, memory_threshold)
VALUES (?, ?, ?, ?, ?)
