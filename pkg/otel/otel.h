// Telemetry set-up: export of traces, metrics and logs over OTLP/HTTP.
//
//   auto shutdown = otel::InitGrafana(ctx, {.InstanceID = "ins_123", .CloudRegion = "eu-1",
//                                           .Application = "api", .TraceSampleRate = 0.25,
//                                           .PrometheusGatherer = registry});
//   if (!shutdown.ok()) return errors::Wrap(shutdown.error(), "Unable to init grafana");
//   runner.Defer(*shutdown);   // at the end: flush and stop every pipeline
//
// InitGrafana builds, in this order (the first failure returns at once; what was built
// before stays, notably the log bridge on the process logger):
//   - the resource (see resource.h);
//   - logs: an OTLP/HTTP exporter, a batching processor (every 15 s, up to 512 batches
//     waiting), a filter that drops records below info, a logger provider, and a bridge
//     added to the process logger, so every record at info or above is exported whatever
//     level the text lines use;
//   - traces: an OTLP/HTTP exporter, the sampler for TraceSampleRate (sampler.h), a tracer
//     provider with a batch span processor (512 spans per export, at least every 15 s),
//     installed as the process-wide provider of pkg/otel/tracing;
//   - metrics: an OTLP/HTTP exporter, a periodic reader (every 60 s) over the Prometheus
//     registry (PrometheusGatherer, else the process's default registry) and a meter
//     provider with the host gauges "resources_cpu_percent" and "resources_memory_percent".
// Endpoints and headers come from the OTEL_EXPORTER_OTLP_* variables (otlp_env.h); every
// body is gzip-compressed protobuf. The three pipelines share one ExportMonitor
// (export_monitor.h): what they let go while the server runs is counted on
// velto_telemetry_dropped_total{signal} and warned of at most once a minute, and a
// collector that answers again after such a warning gets one line.
//
// The shutdown function shuts down, in order, the meter provider, the metric reader, the
// metric exporter, the tracer provider, the trace exporter, the logger provider, the log
// processor and the log exporter. It calls every one of them even when an earlier one
// fails, so the last spans and log records are still flushed; a component already shut
// down (by its provider) counts as success, and calling the function again does nothing.
// The whole flush gets kShutdownFlushBudget (or less, when ctx ends sooner), whatever the
// retry policy: a collector that is down or hangs must not hold the process's exit. What
// cannot be exported by then is dropped, reported once through ReportError (report.h) as
// "telemetry not delivered at shutdown: <what was dropped>: <first cause>", and returned
// as the function's error (the same text, wrapping the first cause).
//
// InitGrafana runs once, on the start-up thread; the shutdown function is thread-safe.
#pragma once

#include <prometheus/collectable.h>

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/otel/host.h"
#include "pkg/otel/otlp_env.h"
#include "pkg/otel/otlp_http.h"

namespace velto::otel {

struct Config {
  std::string InstanceID;
  std::string CloudRegion;
  std::string Application;  // the service name ("api")
  double TraceSampleRate = 0;
  // The registry whose metrics are exported too; nullptr means the default registry.
  std::shared_ptr<prometheus::Collectable> PrometheusGatherer;
};

using ShutdownFunc = std::function<Error(const Context&)>;

// How long the shutdown function may spend flushing all three pipelines together.
inline constexpr auto kShutdownFlushBudget = std::chrono::seconds(5);

Result<ShutdownFunc> InitGrafana(const Context& ctx, const Config& config);

// Settings tests change; InitGrafana uses the defaults.
struct InitOptions {
  EnvLookup env;  // null: the process environment
  RetryPolicy retry;
  Duration spanInterval = kSpanExportInterval;
  Duration logInterval = kLogExportInterval;
  Duration metricInterval = kMetricExportInterval;
  Duration cpuSample = kCpuSampleInterval;
  Duration shutdownBudget = kShutdownFlushBudget;
};

Result<ShutdownFunc> InitGrafanaWithOptions(const Context& ctx, const Config& config,
                                            const InitOptions& options);

}  // namespace velto::otel
