/*
 * Creates spans, collects their data while they run and passes finished ones to the processor. A
 * tracer draws ids, asks the sampler and, on yes, returns a span backed by a RecordingSpan; ending
 * it moves the data to OnEnd, which in BatchSpanProcessor feeds the batcher in front of the
 * exporter. Provider, tracers and spans share one Shared object, whose shutDown flag stops new
 * recording once Shutdown has begun.
 */
#include "pkg/otel/trace.h"

#include <chrono>
#include <thread>

#include "pkg/base/xoshiro.h"

namespace velto::otel {

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

const AttributeValue* Resource::Find(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

namespace {

// Span ids need to be unique, not secret.
Xoshiro256& Ids() {
  thread_local Xoshiro256 ids;
  return ids;
}

// Writes v big-endian: 0x0102030405060708 puts 0x01 in out[0] and 0x08 in out[7]. The ratio
// sampler reads bytes 8 to 15 in this order, so it tests the second number drawn for a trace id.
void Put(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

tracing::TraceId NewTraceId() {
  tracing::TraceId id;
  do {
    Put(Ids().Next(), id.bytes.data());
    Put(Ids().Next(), id.bytes.data() + 8);
  } while (!id.IsValid());
  return id;
}

tracing::SpanId NewSpanId() {
  tracing::SpanId id;
  do {
    Put(Ids().Next(), id.bytes.data());
  } while (!id.IsValid());
  return id;
}

}  // namespace

// Held by shared_ptr in the provider, its tracers and their recording spans, so a span ended after
// the provider is gone still has a processor to call.
struct TracerProvider::Shared {
  std::unique_ptr<Sampler> sampler;
  std::unique_ptr<SpanProcessor> processor;
  std::atomic<bool> shutDown{false};
  std::mutex shutdownMu;  // serialises Shutdown
};

namespace {

// Most spans carry a handful of attributes: one allocation instead of doubling from one.
constexpr size_t kInitialAttributeCapacity = 8;

class RecordingSpan : public tracing::SpanImpl {
 public:
  RecordingSpan(std::shared_ptr<TracerProvider::Shared> shared, SpanData data)
      : shared_(std::move(shared)), data_(std::move(data)) {}

  void End() override {
    // Read before the lock so that waiting for it does not lengthen the span.
    const uint64_t now = NowUnixNano();
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.endUnixNano = now;
    }
    if (shared_->shutDown.load(std::memory_order_acquire)) return;
    // data_ can be moved without mu_ because ended_ is already set, and End, SetAttribute and
    // SetStatus return on it before touching data_.
    shared_->processor->OnEnd(std::move(data_));
  }

  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The search comes before the limit check, so a full span can still overwrite a key it has; a
    // 129th distinct key is only counted.
    for (auto& a : data_.attributes) {
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    if (data_.attributes.empty()) data_.attributes.reserve(kInitialAttributeCapacity);
    if (data_.attributes.size() >= kMaxSpanAttributes) {
      ++data_.droppedAttributes;
      return;
    }
    data_.attributes.push_back(Attribute{std::string(key), std::move(value)});
  }

  void SetStatus(tracing::StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok is final, while an error can be replaced by a later error or by Ok. Error "a", then Ok,
    // then Error "b" ends as Ok with an empty description.
    if (ended_ || code == tracing::StatusCode::kUnset || data_.status == tracing::StatusCode::kOk) {
      return;
    }
    data_.status = code;
    data_.statusDescription =
        code == tracing::StatusCode::kError ? std::string(description) : std::string();
  }

  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

 private:
  std::shared_ptr<TracerProvider::Shared> shared_;
  mutable std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  SpanData data_;       // guarded by mu_
};

}  // namespace

class TracerProvider::ScopeTracer : public tracing::Tracer {
 public:
  ScopeTracer(std::shared_ptr<Shared> shared, std::string name)
      : shared_(std::move(shared)),
        scope_(std::make_shared<const Scope>(Scope{std::move(name), ""})) {}

  tracing::Span StartSpan(const tracing::SpanContext& parent, std::string_view name,
                          const tracing::StartOptions& options) override {
    tracing::SpanContext sc;
    sc.traceId = parent.IsValid() ? parent.traceId : NewTraceId();
    sc.spanId = NewSpanId();
    // The trace id has to exist by now since the ratio test reads it. An unsampled span keeps its
    // ids but gets no impl to record into.
    if (shared_->shutDown.load(std::memory_order_acquire) ||
        !shared_->sampler->ShouldSample(parent, sc.traceId)) {
      return tracing::Span(sc, nullptr);
    }
    sc.flags = tracing::kFlagSampled;
    SpanData data;
    data.scope = scope_;
    data.context = sc;
    if (parent.IsValid()) data.parentSpanId = parent.spanId;
    data.name = std::string(name);
    data.kind = options.kind;
    data.startUnixNano = NowUnixNano();
    if (!options.attributes.empty()) {
      // 130 starting attributes keep the first 128 and count 2 as dropped.
      size_t n = std::min(options.attributes.size(), kMaxSpanAttributes);
      data.attributes.assign(options.attributes.begin(), options.attributes.begin() + n);
      data.droppedAttributes = static_cast<uint32_t>(options.attributes.size() - n);
    }
    return tracing::Span(sc, std::make_shared<RecordingSpan>(shared_, std::move(data)));
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Scope> scope_;
};

TracerProvider::TracerProvider(Resource resource, std::unique_ptr<Sampler> sampler,
                               std::unique_ptr<SpanProcessor> processor)
    : resource_(std::move(resource)), shared_(std::make_shared<Shared>()) {
  shared_->sampler = std::move(sampler);
  shared_->processor = std::move(processor);
}

TracerProvider::~TracerProvider() = default;

tracing::Tracer& TracerProvider::GetTracer(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = tracers_.find(name);
  if (it == tracers_.end()) {
    it = tracers_
             .emplace(std::string(name), std::make_unique<ScopeTracer>(shared_, std::string(name)))
             .first;
  }
  // Entries are never removed and live behind unique_ptr, so the reference stays valid as long as
  // the provider.
  return *it->second;
}

Error TracerProvider::ForceFlush(const Context& ctx) {
  if (shared_->shutDown.load(std::memory_order_acquire)) return Error();
  return shared_->processor->ForceFlush(ctx);
}

Error TracerProvider::Shutdown(const Context& ctx) {
  std::lock_guard lock(shared_->shutdownMu);
  // The flag goes up before the processor drains, so later spans are not recorded. A concurrent
  // second caller waits on the mutex until the first is done, then gets nil even if the first
  // failed.
  if (shared_->shutDown.exchange(true, std::memory_order_acq_rel)) return Error();
  return shared_->processor->Shutdown(ctx);
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)),
      batcher_(
          options,
          [exp = exporter_](const Context& ctx, std::vector<SpanData>& spans) {
            return exp->Export(ctx, spans);
          },
          "spans") {}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  // The batcher goes first because its remaining spans still need an open exporter. The exporter
  // is shut down even if that flush fails, and both errors are joined.
  Error flushed = batcher_.Shutdown(ctx);
  Error closed = exporter_->Shutdown(ctx);
  return errors::Join({flushed, closed});
}

}  // namespace velto::otel
