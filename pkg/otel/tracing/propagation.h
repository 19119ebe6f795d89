// Trace-context propagation in the W3C "traceparent" header form.
//
//   tracing::GlobalPropagator().Inject(ctx, headers);       // outgoing call
//   Context ctx = tracing::GlobalPropagator().Extract(ctx, headers);  // incoming request
//
// The process-wide propagator is the W3C trace-context one; it is in place before `main`
// runs. Today no route continues an incoming trace and no outgoing call carries one, but a
// component that wants to does it through here. Parsing is pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/otel/tracing/tracing.h"

namespace velto::tracing {

inline constexpr std::string_view kTraceparentHeader = "traceparent";

// Header access for Inject and Extract (HTTP headers, RPC metadata).
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// "00-<trace id>-<span id>-<flags>" in lower-case hex.
std::string FormatTraceparent(const SpanContext& sc);
// The ids of a "traceparent" value (marked remote), or nullopt when it is malformed.
std::optional<SpanContext> ParseTraceparent(std::string_view value);

class TraceContextPropagator {
 public:
  // Writes the "traceparent" of the span in `ctx`; nothing when it carries no valid span.
  void Inject(const velto::Context& ctx, TextMapCarrier& carrier) const;
  // `ctx` carrying the remote parent read from the carrier; `ctx` itself when there is none
  // or it is malformed.
  velto::Context Extract(const velto::Context& ctx, const TextMapCarrier& carrier) const;
};

const TraceContextPropagator& GlobalPropagator();

}  // namespace velto::tracing
