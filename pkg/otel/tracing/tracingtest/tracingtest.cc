/*
 * Keeps spans in memory so tests can inspect them. Start reaches a ScopeTracer through the
 * installed provider; the tracer appends a record to the shared State and returns a Span whose
 * RecordingSpan finds that record again by index. Ended and Started copy records out under the
 * same mutex. Records are never erased, because an open span may still use its index.
 */
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

#include <map>
#include <mutex>

namespace velto::tracingtest {

using tracing::Attribute;
using tracing::AttributeValue;
using tracing::GlobalTraceProvider;
using tracing::kFlagSampled;
using tracing::SetGlobalTraceProvider;
using tracing::Span;
using tracing::SpanContext;
using tracing::SpanImpl;
using tracing::StartOptions;
using tracing::StatusCode;
using tracing::Tracer;
using tracing::TracerProvider;

std::optional<AttributeValue> RecordedSpan::Attr(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

class Recorder::Provider : public TracerProvider,
                           public std::enable_shared_from_this<Recorder::Provider> {
 public:
  class ScopeTracer;

  Tracer& GetTracer(std::string_view name) override;

  // All state lives here, under one mutex; spans refer to their record by index.
  struct State {
    mutable std::mutex mu;
    std::vector<RecordedSpan> started;  // guarded by mu
    std::vector<size_t> endedOrder;     // guarded by mu
    // Starts at 1 because an all-zero id counts as invalid.
    uint64_t nextId = 1;                // guarded by mu
    size_t firstVisible = 0;            // guarded by mu; Reset hides what came before
  };
  // Shared with tracers and spans, so a span still open when the provider goes away keeps its
  // record alive.
  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Tracer>, std::less<>> tracers_;  // guarded by mu_
};

namespace {

// Writes the id big-endian into 8 bytes: 258 becomes six zero bytes, then 1 and 2.
void PutId(uint64_t id, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(id & 0xff);
    id >>= 8;
  }
}

// Holds an index, not a pointer, because growing State::started can move the records.
class RecordingSpan : public SpanImpl {
 public:
  RecordingSpan(std::shared_ptr<Recorder::Provider::State> state, size_t index)
      : state_(std::move(state)), index_(index) {}

  void End() override {
    std::lock_guard lock(state_->mu);
    auto& s = state_->started[index_];
    if (s.ended) return;
    s.ended = true;
    state_->endedOrder.push_back(index_);
  }
  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(state_->mu);
    auto& s = state_->started[index_];
    if (s.ended) return;
    for (auto& a : s.attributes) {
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    s.attributes.push_back(Attribute{std::string(key), std::move(value)});
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(state_->mu);
    auto& s = state_->started[index_];
    // kError may still be replaced by a later kError or kOk; only kOk is final.
    if (s.ended || code == StatusCode::kUnset || s.status == StatusCode::kOk) return;
    s.status = code;
    // Moving from kError to kOk clears the old description.
    s.statusDescription = code == StatusCode::kError ? std::string(description) : std::string();
  }
  bool IsRecording() const override {
    std::lock_guard lock(state_->mu);
    return !state_->started[index_].ended;
  }

 private:
  std::shared_ptr<Recorder::Provider::State> state_;
  size_t index_;
};

}  // namespace

class Recorder::Provider::ScopeTracer : public Tracer {
 public:
  ScopeTracer(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  Span StartSpan(const SpanContext& parent, std::string_view name,
                 const StartOptions& options) override {
    std::lock_guard lock(state_->mu);
    RecordedSpan rec;
    rec.tracer = name_;
    rec.name = std::string(name);
    rec.kind = options.kind;
    rec.attributes = options.attributes;
    if (parent.IsValid()) {
      rec.context.traceId = parent.traceId;
      rec.parentSpanId = parent.spanId;
    } else {
      // A root draws two numbers, trace id first: on a fresh Recorder it gets trace 1 and span 2,
      // and a child opened next gets span 3. Only the low 8 bytes of the trace id are filled.
      PutId(state_->nextId++, rec.context.traceId.bytes.data() + 8);
    }
    PutId(state_->nextId++, rec.context.spanId.bytes.data());
    rec.context.flags = kFlagSampled;
    // Copied before rec is moved away. The index taken below, size() - 1, is this record's because
    // the mutex is held across the push.
    SpanContext ids = rec.context;
    state_->started.push_back(std::move(rec));
    return Span(ids, std::make_shared<RecordingSpan>(state_, state_->started.size() - 1));
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

Tracer& Recorder::Provider::GetTracer(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = tracers_.find(name);
  if (it == tracers_.end()) {
    it =
        tracers_.emplace(std::string(name), std::make_unique<ScopeTracer>(state, std::string(name)))
            .first;
  }
  // The map owns each tracer by pointer, so this reference stays valid as other names are added.
  return *it->second;
}

Recorder::Recorder() : provider_(std::make_shared<Provider>()) {
  SetGlobalTraceProvider(provider_);
}

Recorder::~Recorder() {
  // Uninstalls only its own provider, so one installed later by other code is left in place.
  if (GlobalTraceProvider() == provider_) SetGlobalTraceProvider(nullptr);
}

std::vector<RecordedSpan> Recorder::Ended() const {
  std::lock_guard lock(provider_->state->mu);
  std::vector<RecordedSpan> out;
  for (size_t i : provider_->state->endedOrder) out.push_back(provider_->state->started[i]);
  return out;
}

std::vector<RecordedSpan> Recorder::Started() const {
  std::lock_guard lock(provider_->state->mu);
  const auto& st = *provider_->state;
  return std::vector<RecordedSpan>(st.started.begin() + static_cast<ptrdiff_t>(st.firstVisible),
                                   st.started.end());
}

void Recorder::Reset() {
  std::lock_guard lock(provider_->state->mu);
  // Open spans keep their indexes valid: they end silently and stay hidden.
  auto& st = *provider_->state;
  // Marking them ended makes a later End return early instead of adding a stale index to
  // endedOrder.
  for (auto& s : st.started) s.ended = true;
  st.endedOrder.clear();
  // After three spans this becomes 3, so Started begins with the fourth. nextId keeps counting, so
  // ids are not reused.
  st.firstVisible = st.started.size();
}

}  // namespace velto::tracingtest
