// The log pipeline: a logger provider that hands records to a processor chain, a severity
// filter, and a batching processor in front of an exporter.
//
//   auto exporter = std::make_shared<OtlpLogExporter>(...);
//   auto batch = std::make_shared<BatchLogProcessor>(exporter);
//   auto filter = std::make_shared<MinSeverityProcessor>(batch, kSeverityInfo);
//   LoggerProvider provider(resource, filter);
//   provider.Emit(std::move(record));   // a debug record goes nowhere
//
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/otel/batcher.h"
#include "pkg/otel/data.h"

namespace velto::otel {

// Batching of log records: an export every 15 s, batches of at most 512 records, up to 512
// cut batches waiting for the exporter, and at most 2048 records not yet cut (the oldest
// go first when that fills up).
inline constexpr auto kLogExportInterval = std::chrono::seconds(15);
inline constexpr size_t kLogBatchSize = 512;
inline constexpr size_t kLogPendingBatches = 512;
inline constexpr size_t kLogQueueSize = 2048;
inline constexpr auto kLogExportTimeout = std::chrono::seconds(30);

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  virtual Error Export(const Context& ctx, std::vector<LogRecordData>& records) = 0;
  // Idempotent: a second call returns nil.
  virtual Error Shutdown(const Context& ctx) = 0;
};

class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  // Whether a record of this severity would be kept (lets the bridge skip building it).
  virtual bool Enabled(int severity) const = 0;
  // Called on the logging thread; must not block.
  virtual void OnEmit(LogRecordData&& record) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Idempotent: a second call returns nil.
  virtual Error Shutdown(const Context& ctx) = 0;
};

class BatchLogProcessor : public LogProcessor {
 public:
  explicit BatchLogProcessor(std::shared_ptr<LogExporter> exporter,
                             BatchOptions options = {
                                 .maxQueue = kLogQueueSize,
                                 .maxBatch = kLogBatchSize,
                                 .interval = kLogExportInterval,
                                 .maxPendingBatches = kLogPendingBatches,
                                 .exportTimeout = kLogExportTimeout,
                                 .dropOldest = true,
                             });
  bool Enabled(int) const override { return true; }
  void OnEmit(LogRecordData&& record) override { batcher_.Add(std::move(record)); }
  Error ForceFlush(const Context& ctx) override { return batcher_.ForceFlush(ctx); }
  // Exports what is buffered, then shuts the exporter down.
  Error Shutdown(const Context& ctx) override;
  BatchStats Stats() const { return batcher_.Stats(); }

 private:
  std::shared_ptr<LogExporter> exporter_;
  Batcher<LogRecordData> batcher_;
};

// Passes on records at `minSeverity` or above; drops the rest.
class MinSeverityProcessor : public LogProcessor {
 public:
  MinSeverityProcessor(std::shared_ptr<LogProcessor> next, int minSeverity)
      : next_(std::move(next)), min_(minSeverity) {}
  bool Enabled(int severity) const override { return severity >= min_ && next_->Enabled(severity); }
  void OnEmit(LogRecordData&& record) override {
    if (record.severityNumber >= min_) next_->OnEmit(std::move(record));
  }
  Error ForceFlush(const Context& ctx) override { return next_->ForceFlush(ctx); }
  Error Shutdown(const Context& ctx) override { return next_->Shutdown(ctx); }

 private:
  std::shared_ptr<LogProcessor> next_;
  int min_;
};

class LoggerProvider {
 public:
  LoggerProvider(Resource resource, std::shared_ptr<LogProcessor> processor)
      : resource_(std::move(resource)), processor_(std::move(processor)) {}

  const Resource& resource() const { return resource_; }
  // False once shut down, or when the processor would drop the severity.
  bool Enabled(int severity) const {
    return !shutDown_.load(std::memory_order_acquire) && processor_->Enabled(severity);
  }
  void Emit(LogRecordData&& record) {
    if (shutDown_.load(std::memory_order_acquire)) return;
    processor_->OnEmit(std::move(record));
  }
  Error ForceFlush(const Context& ctx) { return processor_->ForceFlush(ctx); }
  // Flushes and shuts the processor down; later records are dropped. Idempotent.
  Error Shutdown(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (shutDown_.exchange(true, std::memory_order_acq_rel)) return Error();
    return processor_->Shutdown(ctx);
  }

 private:
  Resource resource_;
  std::shared_ptr<LogProcessor> processor_;
  std::mutex mu_;  // serialises Shutdown
  std::atomic<bool> shutDown_{false};
};

}  // namespace velto::otel
