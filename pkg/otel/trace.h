// The tracer provider that records spans and hands the finished ones to a span processor.
//
//   auto exporter = std::make_shared<MySpanExporter>();
//   auto provider = std::make_shared<TracerProvider>(resource, SamplerForRate(0.25),
//       std::make_unique<BatchSpanProcessor>(exporter));
//   tracing::SetGlobalTraceProvider(provider);
//   ...
//   Error err = provider->Shutdown(ctx);   // flushes; a second call is a no-op
//
// Span ids are random (16-byte trace ids, 8-byte span ids, never all zero). A span that the
// sampler drops still gets ids, so its children stay in its trace and see an unsampled
// parent; it records nothing. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/otel/batcher.h"
#include "pkg/otel/data.h"
#include "pkg/otel/sampler.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::otel {

// Limits of one span; values beyond them are counted as dropped.
inline constexpr size_t kMaxSpanAttributes = 128;

// Batch span processor settings: at most 512 spans per export, an export at least every 15 s.
inline constexpr size_t kSpanBatchSize = 512;
inline constexpr size_t kSpanQueueSize = 2048;
inline constexpr auto kSpanExportInterval = std::chrono::seconds(15);
inline constexpr auto kSpanExportTimeout = std::chrono::seconds(30);

// Where finished spans go.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(const Context& ctx, std::vector<SpanData>& spans) = 0;
  // Idempotent: a second call returns nil.
  virtual Error Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ends the span; must not block.
  virtual void OnEnd(SpanData&& span) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Flushes, then shuts the exporter down. Idempotent: a second call returns nil.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Batches finished spans for an exporter (see Batcher). Thread-safe.
class BatchSpanProcessor : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                              BatchOptions options = {
                                  .maxQueue = kSpanQueueSize,
                                  .maxBatch = kSpanBatchSize,
                                  .interval = kSpanExportInterval,
                                  .maxPendingBatches = 1,
                                  .exportTimeout = kSpanExportTimeout,
                              });
  void OnEnd(SpanData&& span) override { batcher_.Add(std::move(span)); }
  Error ForceFlush(const Context& ctx) override { return batcher_.ForceFlush(ctx); }
  Error Shutdown(const Context& ctx) override;
  BatchStats Stats() const { return batcher_.Stats(); }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  Batcher<SpanData> batcher_;
};

class TracerProvider : public tracing::TracerProvider {
 public:
  TracerProvider(Resource resource, std::unique_ptr<Sampler> sampler,
                 std::unique_ptr<SpanProcessor> processor);
  ~TracerProvider() override;

  tracing::Tracer& GetTracer(std::string_view name) override;

  const Resource& resource() const { return resource_; }
  Error ForceFlush(const Context& ctx);
  // Flushes and shuts the processor down; later spans record nothing. Idempotent.
  Error Shutdown(const Context& ctx);

  class ScopeTracer;
  struct Shared;

 private:
  Resource resource_;
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ScopeTracer>, std::less<>> tracers_;  // guarded by mu_
};

}  // namespace velto::otel
