#include "pkg/otel/otel.h"

#include <mutex>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/logger/logger.h"
#include "pkg/otel/host.h"
#include "pkg/otel/log_bridge.h"
#include "pkg/otel/prometheus_bridge.h"
#include "pkg/otel/resource.h"
#include "pkg/otel/sampler.h"
#include "pkg/otel/tracing/tracing.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::otel {
namespace {

constexpr char kCpuGauge[] = "resources_cpu_percent";
constexpr char kMemoryGauge[] = "resources_memory_percent";

// The default registry lives for the whole process; the bridge only borrows it.
std::shared_ptr<prometheus::Collectable> DefaultGatherer() {
  return std::shared_ptr<prometheus::Collectable>(&lazy::DefaultRegistry(),
                                                  [](prometheus::Collectable*) {});
}

}  // namespace

Result<ShutdownFunc> InitGrafana(const Context& ctx, const Config& config) {
  return InitGrafanaWithOptions(ctx, config, InitOptions{});
}

Result<ShutdownFunc> InitGrafanaWithOptions(const Context& ctx, const Config& config,
                                            const InitOptions& options) {
  const EnvLookup env = options.env ? options.env : ProcessEnv();
  const std::string version(buildinfo::Version);

  // 1. The resource.
  auto resource = BuildResource({.application = config.Application,
                                 .version = version,
                                 .instanceId = config.InstanceID,
                                 .cloudRegion = config.CloudRegion},
                                env);
  if (!resource.ok()) return errors::Wrap(resource.error(), "failed to create resource");

  // 2-5. Logs: exporter, batching, the info filter, the provider and the logger bridge.
  auto logConfig = ExporterConfigFromEnv(Signal::kLogs, env);
  if (!logConfig.ok()) return errors::Wrap(logConfig.error(), "failed to create log exporter");
  auto logExporter = std::make_shared<OtlpLogExporter>(*logConfig, *resource, options.retry);
  auto logBatch = std::make_shared<BatchLogProcessor>(
      logExporter, BatchOptions{.maxQueue = kLogQueueSize,
                                .maxBatch = kLogBatchSize,
                                .interval = options.logInterval,
                                .maxPendingBatches = kLogPendingBatches,
                                .exportTimeout = kLogExportTimeout,
                                .dropOldest = true});
  auto logFilter = std::make_shared<MinSeverityProcessor>(logBatch, kSeverityInfo);
  auto loggerProvider = std::make_shared<LoggerProvider>(*resource, logFilter);
  logger::AddHandler(
      std::make_shared<LogBridge>(loggerProvider, Scope{config.Application, version}));

  // 6-8. Traces.
  auto traceConfig = ExporterConfigFromEnv(Signal::kTraces, env);
  if (!traceConfig.ok()) {
    return errors::Wrap(traceConfig.error(), "failed to create trace exporter");
  }
  auto traceExporter = std::make_shared<OtlpSpanExporter>(*traceConfig, *resource, options.retry);
  auto tracerProvider = std::make_shared<TracerProvider>(
      *resource, SamplerForRate(config.TraceSampleRate),
      std::make_unique<BatchSpanProcessor>(traceExporter,
                                           BatchOptions{.maxQueue = kSpanQueueSize,
                                                        .maxBatch = kSpanBatchSize,
                                                        .interval = options.spanInterval,
                                                        .maxPendingBatches = 1,
                                                        .exportTimeout = kSpanExportTimeout}));
  tracing::SetGlobalTraceProvider(tracerProvider);

  // 9-12. Metrics.
  auto metricConfig = ExporterConfigFromEnv(Signal::kMetrics, env);
  if (!metricConfig.ok()) {
    return errors::Wrap(metricConfig.error(), "failed to create metric exporter");
  }
  auto metricExporter =
      std::make_shared<OtlpMetricExporter>(*metricConfig, *resource, options.retry);
  std::shared_ptr<prometheus::Collectable> gatherer =
      config.PrometheusGatherer ? config.PrometheusGatherer : DefaultGatherer();
  auto bridge = std::make_shared<PrometheusBridge>(gatherer);
  auto meterProvider = std::make_shared<MeterProvider>();
  auto reader = std::make_shared<PeriodicReader>(
      metricExporter, std::vector<std::shared_ptr<MetricProducer>>{bridge, meterProvider},
      options.metricInterval, kMetricExportTimeout);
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

  // 14. One function that takes every pipeline down.
  ShutdownFunc shutdown = [=](const Context& c) -> Error {
    std::vector<Error> errs;
    errs.push_back(meterProvider->Shutdown(c));
    errs.push_back(reader->Shutdown(c));
    errs.push_back(metricExporter->Shutdown(c));
    errs.push_back(tracerProvider->Shutdown(c));
    errs.push_back(traceExporter->Shutdown(c));
    errs.push_back(loggerProvider->Shutdown(c));
    errs.push_back(logFilter->Shutdown(c));
    errs.push_back(logExporter->Shutdown(c));
    return errors::Join(std::move(errs));
  };
  (void)ctx;
  return shutdown;
}

}  // namespace velto::otel
