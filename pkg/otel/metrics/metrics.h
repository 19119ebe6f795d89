// Metric families of the telemetry exporter (pkg/otel): what it lets go.
//
//   otel::metrics::TelemetryDropped.WithLabelValues("spans").Increment(512);
//
// Lazy vectors (pkg/prometheus/lazy): a family appears on /metrics only after its first use.
// Thread-safe.
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::otel::metrics {

// velto_telemetry_dropped_total{signal}: telemetry that never reached the collector: the
// items of an export that failed after its retries, those a full queue refused and those a
// shutdown could not send. `signal` is "spans", "logs" (log records) or "metrics" (metric
// data points).
inline lazy::CounterVec TelemetryDropped(
    {.Namespace = "velto",
     .Subsystem = "telemetry",
     .Name = "dropped_total",
     .Help = "Telemetry items that never reached the collector, by signal: spans, log records "
             "(logs) and metric data points (metrics)."},
    {"signal"});

}  // namespace velto::otel::metrics
