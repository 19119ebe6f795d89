/*
 * Moves a span's ids between a context and a traceparent header. Inject formats the ids of the
 * current span into the carrier; Extract parses the header and stores the result as a remote
 * parent, which the next Start picks up. Absent or unusable ids make both do nothing, and neither
 * reports an error.
 */
#include "pkg/otel/tracing/propagation.h"

#include "pkg/base/escape.h"

namespace velto::tracing {
namespace {

constexpr size_t kTraceparentLength = 55;  // 2 + 1 + 32 + 1 + 16 + 1 + 2

template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    // Upper case is not allowed in the header.
    int hi = LowerHexDigit(text[2 * i]);
    int lo = LowerHexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string FormatTraceparent(const SpanContext& sc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "00-" + sc.traceId.Hex() + "-" + sc.spanId.Hex() + "-";
  out += kHex[sc.flags >> 4];
  out += kHex[sc.flags & 0x0f];
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view value) {
  // With 55 characters present, every fixed offset below is in bounds: version at 0, trace id at
  // 3, span id at 36, flags at 53, dashes at 2, 35 and 52.
  if (value.size() < kTraceparentLength) return std::nullopt;
  std::array<uint8_t, 1> version{};
  if (!ParseHex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append fields after a dash.
  if (version[0] == 0 && value.size() != kTraceparentLength) return std::nullopt;
  if (value.size() > kTraceparentLength && value[kTraceparentLength] != '-') return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!ParseHex(value.substr(3, 32), sc.traceId.bytes) ||
      !ParseHex(value.substr(36, 16), sc.spanId.bytes) || !ParseHex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Keeps the sampled bit alone, so flags 03 are stored, and would be sent on, as 01.
  sc.flags = flags[0] & kFlagSampled;
  sc.remote = true;
  return sc;
}

void TraceContextPropagator::Inject(const velto::Context& ctx, TextMapCarrier& carrier) const {
  Span span = SpanFromContext(ctx);
  // Tests the ids and not the sampled bit, so an unsampled span is still passed on, with flags 00.
  if (!span.Context().IsValid()) return;
  carrier.Set(kTraceparentHeader, FormatTraceparent(span.Context()));
}

velto::Context TraceContextPropagator::Extract(const velto::Context& ctx,
                                               const TextMapCarrier& carrier) const {
  auto header = carrier.Get(kTraceparentHeader);
  if (!header) return ctx;
  auto sc = ParseTraceparent(*header);
  // ctx keeps whatever span it had, which then remains the parent.
  if (!sc) return ctx;
  return ContextWithRemoteSpanContext(ctx, *sc);
}

const TraceContextPropagator& GlobalPropagator() {
  static const TraceContextPropagator propagator;
  return propagator;
}

}  // namespace velto::tracing
