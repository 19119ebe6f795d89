// The metric pipeline: producers of metric data (the Prometheus bridge, the meter provider
// with its observable gauges), a periodic reader that collects them all and hands them to
// an exporter.
//
//   auto meters = std::make_shared<MeterProvider>();
//   meters->RegisterFloat64ObservableGauge("api", "resources_cpu_percent", ReadCpuPercent);
//   auto reader = std::make_shared<PeriodicReader>(exporter, std::vector{bridge, meters});
//   meters->SetReader(reader);
//   ...
//   meters->Shutdown(ctx);   // final collection and export, then the exporter stops
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"
#include "pkg/otel/data.h"
#include "pkg/otel/export_monitor.h"

namespace velto::otel {

inline constexpr auto kMetricExportInterval = std::chrono::seconds(60);
inline constexpr auto kMetricExportTimeout = std::chrono::seconds(30);

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual Error Export(const Context& ctx, const std::vector<ScopeMetrics>& metrics) = 0;
  // Idempotent: a second call returns nil.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Something that has metric data at each collection.
class MetricProducer {
 public:
  virtual ~MetricProducer() = default;
  // What is there now. A failure may come with partial data; `out` keeps what was produced.
  virtual Error Produce(const Context& ctx, std::vector<ScopeMetrics>& out) = 0;
};

// Collects every `interval` from its producers and exports the result; a failed export is
// not retried (the next collection carries the cumulative values again). How each export
// went, and the data points a failed one let go, are told to `monitor`
// (export_monitor.h); without one, each failure is reported through ReportError.
class PeriodicReader {
 public:
  PeriodicReader(std::shared_ptr<MetricExporter> exporter,
                 std::vector<std::shared_ptr<MetricProducer>> producers,
                 Duration interval = kMetricExportInterval, Duration timeout = kMetricExportTimeout,
                 std::shared_ptr<ExportMonitor> monitor = nullptr);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // One collection from every producer; producer failures are joined into the error.
  std::vector<ScopeMetrics> Collect(const Context& ctx, Error* err);
  // Collects and exports now; a monitor is told as for a collection of the timer.
  Error ForceFlush(const Context& ctx);
  // Stops the timer, collects and exports a last time, and shuts the exporter down.
  // Idempotent: a second call returns nil.
  Error Shutdown(const Context& ctx);

 private:
  void Run();
  // `points` gets the number of data points the export carried.
  Error CollectAndExport(const Context& ctx, uint64_t& points);
  // Tells the monitor (or ReportError) how an export of `points` went.
  void Tell(const Error& err, uint64_t points);

  const std::shared_ptr<MetricExporter> exporter_;
  const std::vector<std::shared_ptr<MetricProducer>> producers_;
  const Duration interval_;
  const Duration timeout_;
  const std::shared_ptr<ExportMonitor> monitor_;
  Context lifeCtx_;
  CancelFunc lifeCancel_;
  std::mutex exportMu_;  // one collection at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread worker_;
};

// Observable instruments, read at each collection.
class MeterProvider : public MetricProducer {
 public:
  using Float64Callback = std::function<Result<double>(const Context&)>;

  // A 64-bit float gauge without unit, description or attributes, on the meter `scope`,
  // whose value `callback` reads at each collection. A failing callback leaves the gauge
  // without a value for that collection. Names must be unique within a meter.
  Error RegisterFloat64ObservableGauge(std::string scope, std::string name,
                                       Float64Callback callback);

  // The reader this provider shuts down with itself. Held weakly: the reader collects from
  // this provider, and its owner keeps both alive.
  void SetReader(std::weak_ptr<PeriodicReader> reader);

  Error Produce(const Context& ctx, std::vector<ScopeMetrics>& out) override;
  // Shuts its reader down (final export); later collections are empty. Idempotent.
  Error Shutdown(const Context& ctx);

 private:
  struct Gauge {
    std::string scope;
    std::string name;
    Float64Callback callback;
  };
  std::mutex mu_;
  std::vector<Gauge> gauges_;             // guarded by mu_
  std::weak_ptr<PeriodicReader> reader_;  // guarded by mu_
  bool shutDown_ = false;                 // guarded by mu_
};

}  // namespace velto::otel
