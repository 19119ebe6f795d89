/*
 * Builds each pipeline from its far end: first the exporter, then the batching or reading stage
 * over it, then the provider that the rest of the process reaches. The stages are joined by shared
 * pointers, and the returned closure copies those it needs, so they live on after set-up. Shutdown
 * walks each pipeline the other way, producer before exporter, so that a stage can still hand its
 * last data on. Loss counters are read before and after those stops, which keeps earlier losses
 * out of the final report.
 */
#include "pkg/otel/otel.h"

#include <mutex>
#include <string>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/clock/clock.h"
#include "pkg/logger/logger.h"
#include "pkg/otel/export_monitor.h"
#include "pkg/otel/host.h"
#include "pkg/otel/log_bridge.h"
#include "pkg/otel/prometheus_bridge.h"
#include "pkg/otel/report.h"
#include "pkg/otel/resource.h"
#include "pkg/otel/sampler.h"
#include "pkg/otel/tracing/tracing.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::otel {
namespace {

constexpr char kCpuGauge[] = "resources_cpu_percent";
constexpr char kMemoryGauge[] = "resources_memory_percent";

// What a shutdown let go, for its one report: "3 spans, 1 log record and the last metrics
// dropped".
std::string DroppedAtShutdown(uint64_t spans, uint64_t logRecords, bool metrics) {
  std::vector<std::string> parts;
  const auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (spans > 0) parts.push_back(count(spans, "span", "spans"));
  if (logRecords > 0) parts.push_back(count(logRecords, "log record", "log records"));
  if (metrics) parts.push_back("the last metrics");
  // Something failed to stop although no loss was counted, for example an exporter whose queue was
  // already empty. The text then speaks of the failure and not of dropped data.
  if (parts.empty()) return "shutting the exporters down failed";
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    // With three parts, i = 1 gets ", " and i = 2 gets " and ". With two, i = 1 is already the
    // last, which gives "3 spans and 1 log record".
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text + " dropped";
}

// The time of the export monitor's warnings; lives for the whole process.
clock::Clock& ProcessClock() {
  // Created on the first call and never deleted, so no static destructor can take the clock away
  // while other threads still run at exit.
  static auto* real = new clock::RealClock();
  return *real;
}

// The default registry lives for the whole process; the bridge only borrows it.
std::shared_ptr<prometheus::Collectable> DefaultGatherer() {
  // The empty deleter lets the borrowed registry travel as a shared_ptr, like a configured
  // gatherer, without the last holder deleting it.
  return std::shared_ptr<prometheus::Collectable>(&lazy::DefaultRegistry(),
                                                  [](prometheus::Collectable*) {});
}

}  // namespace

Result<ShutdownFunc> InitGrafana(const Context& ctx, const Config& config) {
  return InitGrafanaWithOptions(ctx, config, InitOptions{});
}

Result<ShutdownFunc> InitGrafanaWithOptions(const Context& ctx, const Config& config,
                                            const InitOptions& options) {
  // An empty std::function tests false, so an unset lookup falls back to the process environment.
  // The resource and all three exporters read through this one lookup.
  const EnvLookup env = options.env ? options.env : ProcessEnv();
  const std::string version(buildinfo::Version);

  // 1. The resource.
  auto resource = BuildResource({.application = config.Application,
                                 .version = version,
                                 .instanceId = config.InstanceID,
                                 .cloudRegion = config.CloudRegion},
                                env);
  if (!resource.ok()) return errors::Wrap(resource.error(), "failed to create resource");

  // What the three pipelines let go while the server runs, told at most once a minute.
  auto monitor = std::make_shared<ExportMonitor>(ProcessClock());

  // 2-5. Logs: exporter, batching, the info filter, the provider and the logger bridge.
  auto logConfig = ExporterConfigFromEnv(Signal::kLogs, env);
  if (!logConfig.ok()) return errors::Wrap(logConfig.error(), "failed to create log exporter");
  auto logExporter = std::make_shared<OtlpLogExporter>(*logConfig, *resource, options.retry);
  // Unlike the span batch below, this one sets dropOldest, so under pressure the newest records
  // are the ones kept.
  auto logBatch = std::make_shared<BatchLogProcessor>(
      logExporter, BatchOptions{.maxQueue = kLogQueueSize,
                                .maxBatch = kLogBatchSize,
                                .interval = options.logInterval,
                                .maxPendingBatches = kLogPendingBatches,
                                .exportTimeout = kLogExportTimeout,
                                .dropOldest = true,
                                .monitor = monitor,
                                .signal = Signal::kLogs});
  // The filter stands in front of the batch, so records below info take up no queue space.
  auto logFilter = std::make_shared<MinSeverityProcessor>(logBatch, kSeverityInfo);
  auto loggerProvider = std::make_shared<LoggerProvider>(*resource, logFilter);
  // Records logged during the remaining steps already enter the log pipeline through this bridge.
  logger::AddHandler(
      std::make_shared<LogBridge>(loggerProvider, Scope{config.Application, version}));

  // 6-8. Traces.
  auto traceConfig = ExporterConfigFromEnv(Signal::kTraces, env);
  if (!traceConfig.ok()) {
    return errors::Wrap(traceConfig.error(), "failed to create trace exporter");
  }
  auto traceExporter = std::make_shared<OtlpSpanExporter>(*traceConfig, *resource, options.retry);
  auto spanBatch = std::make_unique<BatchSpanProcessor>(
      traceExporter, BatchOptions{.maxQueue = kSpanQueueSize,
                                  .maxBatch = kSpanBatchSize,
                                  .interval = options.spanInterval,
                                  .maxPendingBatches = 1,
                                  .exportTimeout = kSpanExportTimeout,
                                  .monitor = monitor,
                                  .signal = Signal::kTraces});
  // Owned by the provider, which the shutdown function keeps alive.
  const BatchSpanProcessor* spanStats = spanBatch.get();
  auto tracerProvider = std::make_shared<TracerProvider>(
      *resource, SamplerForRate(config.TraceSampleRate), std::move(spanBatch));
  tracing::SetGlobalTraceProvider(tracerProvider);

  // 9-12. Metrics.
  auto metricConfig = ExporterConfigFromEnv(Signal::kMetrics, env);
  if (!metricConfig.ok()) {
    return errors::Wrap(metricConfig.error(), "failed to create metric exporter");
  }
  auto metricExporter =
      std::make_shared<OtlpMetricExporter>(*metricConfig, *resource, options.retry);
  // Either way the bridge gets a shared_ptr, so it needs no separate case for the default
  // registry.
  std::shared_ptr<prometheus::Collectable> gatherer =
      config.PrometheusGatherer ? config.PrometheusGatherer : DefaultGatherer();
  auto bridge = std::make_shared<PrometheusBridge>(gatherer);
  auto meterProvider = std::make_shared<MeterProvider>();
  auto reader = std::make_shared<PeriodicReader>(
      metricExporter, std::vector<std::shared_ptr<MetricProducer>>{bridge, meterProvider},
      options.metricInterval, kMetricExportTimeout, monitor);
  // The reader lists the provider as a producer and the provider needs the reader, so this second
  // link can be made only once both exist.
  meterProvider->SetReader(reader);

  // 13. The host gauges.
  const Duration cpuSample = options.cpuSample;
  if (Error err = meterProvider->RegisterFloat64ObservableGauge(
          config.Application, kCpuGauge,
          [cpuSample](const Context& c) { return ReadCpuPercent(c, cpuSample); })) {
    return err;
  }
  if (Error err = meterProvider->RegisterFloat64ObservableGauge(
          config.Application, kMemoryGauge, [](const Context&) { return ReadMemoryPercent(); })) {
    return err;
  }

  // 14. One function that takes every pipeline down, within one budget for all of them.
  const Duration budget = options.shutdownBudget;
  ShutdownFunc shutdown = [=](const Context& c) -> Error {
    // One deadline covers all the stops below. With a budget of 5 s, metric stops that take 4 s
    // leave 1 s for traces and logs together.
    auto [ctx, cancel] = WithTimeout(c, budget);
    // The counters run from start-up, so only their growth belongs to the shutdown: 10 before and
    // 13 after is reported as 3.
    const auto lost = [](const BatchStats& s) { return s.dropped + s.failed; };
    const uint64_t spansBefore = lost(spanStats->Stats());
    const uint64_t logsBefore = lost(logBatch->Stats());

    // Metric errors are kept apart because metrics have no loss count here: any error among them
    // adds "the last metrics" to the report.
    std::vector<Error> metricErrs, otherErrs;
    metricErrs.push_back(meterProvider->Shutdown(ctx));
    metricErrs.push_back(reader->Shutdown(ctx));
    metricErrs.push_back(metricExporter->Shutdown(ctx));
    otherErrs.push_back(tracerProvider->Shutdown(ctx));
    otherErrs.push_back(traceExporter->Shutdown(ctx));
    otherErrs.push_back(loggerProvider->Shutdown(ctx));
    otherErrs.push_back(logFilter->Shutdown(ctx));
    otherErrs.push_back(logExporter->Shutdown(ctx));
    // Releases the timeout only after the last stop has returned; cancelling earlier would cut the
    // remaining flushes short.
    cancel();

    Error metricsLost = errors::Join(metricErrs);
    // A metric error comes first as the cause, otherwise the earliest trace or log error in stop
    // order. The other errors do not appear in the summary.
    Error cause = metricsLost;
    for (const Error& e : otherErrs) {
      if (!cause) cause = e;
    }
    if (!cause) return Error();
    Error summary = errors::Wrap(
        cause, "telemetry not delivered at shutdown: " +
                   DroppedAtShutdown(lost(spanStats->Stats()) - spansBefore,
                                     lost(logBatch->Stats()) - logsBefore, bool(metricsLost)));
    ReportError(summary);
    return summary;
  };
  (void)ctx;
  return shutdown;
}

}  // namespace velto::otel
