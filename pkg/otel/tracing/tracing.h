// Span helpers: the one way the system opens spans and marks them failed.
//
//   auto [ctx, span] = tracing::Start(parent, "keys.getApiKey");
//   span.SetAttribute("workspace_id", workspaceId);
//   Result<Key> key = Lookup(ctx, hash);
//   tracing::RecordErrorUnless(span, key.error(), {db::NoRows()});
//   span.End();
//
// Spans open on the tracer named "main" of the process-wide tracer provider. Until telemetry
// is set up (pkg/otel `InitGrafana`) that provider is the no-op provider: `Start` hands back
// the parent context unchanged and an empty span whose members do nothing, at the cost of
// one atomic load. Callers therefore never test whether telemetry is on; values that are
// expensive to build should be set after `Start` and only when `span.IsRecording()`.
//
// The current span travels in `velto::Context`; a span opened from a context that carries a
// span becomes its child (same trace id, parent span id set).
//
// Thread-safety: every function here is thread-safe. A `Span` is a cheap handle (one shared
// pointer and its ids); copies refer to the same span, and the members of one span may be
// called from several threads.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace velto::tracing {

// ---------------------------------------------------------------------------------------
// Identity of a span.

// A 16-byte trace id; all zeros means "none".
struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 32 lower-case hex digits
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

// An 8-byte span id; all zeros means "none".
struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hex digits
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

// What a child needs to know of its parent, and what crosses process boundaries.
struct SpanContext {
  TraceId traceId;
  SpanId spanId;
  uint8_t flags = 0;    // kFlagSampled
  bool remote = false;  // came from another process (an incoming trace header)

  bool IsValid() const { return traceId.IsValid() && spanId.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// ---------------------------------------------------------------------------------------
// Attributes and status.

// An attribute value: text, 64-bit integer, 64-bit float or boolean.
class AttributeValue {
 public:
  using Variant = std::variant<bool, int64_t, double, std::string>;

  AttributeValue(bool v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool>) AttributeValue(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  AttributeValue(T v) : v_(static_cast<double>(v)) {}         // NOLINT
  AttributeValue(std::string v) : v_(std::move(v)) {}         // NOLINT
  AttributeValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  AttributeValue(const char* v) : v_(std::string(v)) {}       // NOLINT

  const Variant& value() const { return v_; }
  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;

 private:
  Variant v_;
};

struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

// Options of `Start`: `Start(ctx, "DeployService.CreateDeployment", {.kind = SpanKind::kClient})`.
struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;  // set before the sampler runs
  bool newRoot = false;               // ignore the span in the context; start a new trace
};

// ---------------------------------------------------------------------------------------
// Spans.

// What a tracer provider implements behind a `Span` that records. Implementations must be
// thread-safe. Callers use `Span`, never this.
class SpanImpl {
 public:
  virtual ~SpanImpl() = default;
  virtual void End() = 0;
  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  virtual bool IsRecording() const = 0;
};

// A handle to a span. An empty handle (default-constructed, or any span while telemetry is
// off) does nothing. A span that was not sampled carries its ids (so its children stay in
// its trace) but records nothing.
class Span {
 public:
  Span() = default;
  Span(SpanContext context, std::shared_ptr<SpanImpl> impl)
      : context_(context), impl_(std::move(impl)) {}

  // Ends the span; the first call counts, later calls and calls after End are ignored.
  void End() const {
    if (impl_) impl_->End();
  }
  void SetAttribute(std::string_view key, AttributeValue value) const {
    if (impl_) impl_->SetAttribute(key, std::move(value));
  }
  void SetAttributes(std::initializer_list<Attribute> attributes) const {
    if (!impl_) return;
    for (const auto& a : attributes) impl_->SetAttribute(a.key, a.value);
  }
  // Sets the status. As usual for spans: kUnset is ignored, kOk is final, and the description
  // is kept only with kError.
  void SetStatus(StatusCode code, std::string_view description = {}) const {
    if (impl_) impl_->SetStatus(code, description);
  }
  // True when the span records what it is given (sampled, telemetry on, not yet ended).
  bool IsRecording() const { return impl_ && impl_->IsRecording(); }

  const SpanContext& Context() const { return context_; }

 private:
  SpanContext context_;
  std::shared_ptr<SpanImpl> impl_;
};

// Ends a span when the scope that holds it is left, by return or by exception:
//
//   auto [ctx, span] = tracing::Start(parent, "keys.Get");
//   tracing::EndOnExit end(span);
//   return Lookup(ctx, hash);  // may throw; the span ends all the same
//
// Attributes and status set after it was made still land on the span. Confined to the
// scope that declares it.
class EndOnExit {
 public:
  explicit EndOnExit(Span span) : span_(std::move(span)) {}
  ~EndOnExit() { span_.End(); }
  EndOnExit(const EndOnExit&) = delete;
  EndOnExit& operator=(const EndOnExit&) = delete;

 private:
  Span span_;
};

// ---------------------------------------------------------------------------------------
// Providers.

// Opens spans for one instrumentation scope. Thread-safe.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Opens a span named `name`. `parent` is the parent's ids, invalid for a root span.
  virtual Span StartSpan(const SpanContext& parent, std::string_view name,
                         const StartOptions& options) = 0;
};

// Hands out tracers by scope name. Thread-safe.
class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer named `name`; the provider owns it and keeps it for its whole life.
  virtual Tracer& GetTracer(std::string_view name) = 0;
};

// The name of the tracer `Start` uses.
inline constexpr std::string_view kTracerName = "main";

// Replaces the process-wide tracer provider; nullptr restores the no-op provider. Meant to
// run once during start-up (and in tests). Providers once installed are kept alive until the
// process ends, so a span opened on a provider that was just replaced stays valid.
void SetGlobalTraceProvider(std::shared_ptr<TracerProvider> provider);

// The process-wide tracer provider, nullptr while it is the no-op provider.
std::shared_ptr<TracerProvider> GlobalTraceProvider();

// ---------------------------------------------------------------------------------------
// The helpers.

struct StartResult {
  velto::Context ctx;  // `parent` carrying the new span
  Span span;
};

// Opens a span named `name` on the tracer "main" of the process-wide provider, as a child of
// the span in `parent` (if any). The caller ends the span. With telemetry off the result is
// `parent` itself and an empty span.
StartResult Start(const velto::Context& parent, std::string_view name,
                  const StartOptions& options = {});

// For a non-nil error sets the span's status to error with the error's text as description.
// A nil error changes nothing.
void RecordError(const Span& span, const Error& err);

// Like RecordError, unless `err` is, or wraps, one of `ignore` (tested in order): then the
// span is left alone. Used to keep expected outcomes such as "no rows" out of error status.
void RecordErrorUnless(const Span& span, const Error& err, std::initializer_list<Error> ignore);
void RecordErrorUnless(const Span& span, const Error& err, const std::vector<Error>& ignore);

// The span carried by `ctx`, or an empty span.
Span SpanFromContext(const velto::Context& ctx);

// `ctx` carrying `span` (children opened from the result become its children).
velto::Context ContextWithSpan(const velto::Context& ctx, Span span);

// `ctx` carrying only span ids from another process (an incoming trace header); spans opened
// from the result continue that trace with `remote` parent ids.
velto::Context ContextWithRemoteSpanContext(const velto::Context& ctx, SpanContext remote);

}  // namespace velto::tracing
