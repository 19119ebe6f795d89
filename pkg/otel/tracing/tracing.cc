/*
 * Keeps the process-wide trace provider and links spans to contexts. SetGlobalTraceProvider
 * publishes the provider's tracer as a raw atomic pointer; Start loads it, takes the parent ids
 * from the context, has the tracer make the span and returns a new context holding it. With no
 * provider set, Start hands back the parent context and an empty span.
 */
#include "pkg/otel/tracing/tracing.h"

#include <atomic>
#include <mutex>

namespace velto::tracing {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

// The context key of the current span.
const ContextKey<Span> kSpanKey;

// The provider in use and its "main" tracer. Readers take only the tracer pointer (one
// acquire load); `Start` never touches the mutex.
std::atomic<Tracer*> gMainTracer{nullptr};

struct Installed {
  std::mutex mu;
  std::shared_ptr<TracerProvider> current;            // guarded by mu
  // Replaced providers stay alive here because a concurrent Start may still hold the raw tracer
  // pointer.
  std::vector<std::shared_ptr<TracerProvider>> kept;  // guarded by mu; never shrinks
};

Installed& Providers() {
  static auto* installed = new Installed();  // never destroyed: spans may outlive main
  return *installed;
}

}  // namespace

bool TraceId::IsValid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
bool SpanId::IsValid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }

void SetGlobalTraceProvider(std::shared_ptr<TracerProvider> provider) {
  auto& p = Providers();
  std::lock_guard lock(p.mu);
  Tracer* tracer = nullptr;
  if (provider) {
    tracer = &provider->GetTracer(kTracerName);
    p.kept.push_back(provider);
  }
  p.current = std::move(provider);
  // Release pairs with the acquire in Start, so a thread that sees the pointer also sees the
  // finished tracer. Null turns tracing off for later calls.
  gMainTracer.store(tracer, std::memory_order_release);
}

std::shared_ptr<TracerProvider> GlobalTraceProvider() {
  auto& p = Providers();
  std::lock_guard lock(p.mu);
  return p.current;
}

StartResult Start(const velto::Context& parent, std::string_view name,
                  const StartOptions& options) {
  Tracer* tracer = gMainTracer.load(std::memory_order_acquire);
  if (tracer == nullptr) return StartResult{parent, Span()};
  SpanContext parentIds;
  // With newRoot the parent ids stay empty, and the tracer begins a new trace even inside another
  // span.
  if (!options.newRoot) {
    if (const Span* p = parent.Value(kSpanKey)) parentIds = p->Context();
  }
  Span span = tracer->StartSpan(parentIds, name, options);
  // Braces evaluate left to right, so the context takes its copy before span is moved from; plain
  // call arguments would have no such order.
  return StartResult{WithValue(parent, kSpanKey, span), std::move(span)};
}

void RecordError(const Span& span, const Error& err) {
  // Checked before Text() so that non-recording spans do not build the message.
  if (err.IsNil() || !span.IsRecording()) return;
  span.SetStatus(StatusCode::kError, err.Text());
}

namespace {
template <class List>
void RecordErrorUnlessImpl(const Span& span, const Error& err, const List& ignore) {
  if (err.IsNil() || !span.IsRecording()) return;
  // An error that matches an entry leaves the status untouched; an empty list acts like
  // RecordError.
  for (const Error& target : ignore) {
    if (errors::Is(err, target)) return;
  }
  span.SetStatus(StatusCode::kError, err.Text());
}
}  // namespace

void RecordErrorUnless(const Span& span, const Error& err, std::initializer_list<Error> ignore) {
  RecordErrorUnlessImpl(span, err, ignore);
}

void RecordErrorUnless(const Span& span, const Error& err, const std::vector<Error>& ignore) {
  RecordErrorUnlessImpl(span, err, ignore);
}

Span SpanFromContext(const velto::Context& ctx) {
  const Span* span = ctx.Value(kSpanKey);
  return span ? *span : Span();
}

velto::Context ContextWithSpan(const velto::Context& ctx, Span span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

velto::Context ContextWithRemoteSpanContext(const velto::Context& ctx, SpanContext remote) {
  // Set whatever the caller passed, so a parent-based sampler takes its remote branch. The null
  // impl lets the span serve as a parent without recording.
  remote.remote = true;
  return WithValue(ctx, kSpanKey, Span(remote, nullptr));
}

}  // namespace velto::tracing
