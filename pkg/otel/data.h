// The telemetry data our pipelines carry from the instrumented code to the exporters:
// finished spans, log records and collected metrics, with the resource and the
// instrumentation scope they belong to. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/otel/tracing/tracing.h"

namespace velto::otel {

using tracing::Attribute;
using tracing::AttributeValue;

// What describes the process: "service.name", "service.instance.id" and the like.
struct Resource {
  std::vector<Attribute> attributes;

  // The value under `key`, if any.
  const AttributeValue* Find(std::string_view key) const;
};

// The library or component that produced the data (a tracer, logger or meter name).
struct Scope {
  std::string name;
  std::string version;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// ---------------------------------------------------------------------------------------
// Traces.

struct SpanData {
  std::shared_ptr<const Scope> scope;
  tracing::SpanContext context;
  tracing::SpanId parentSpanId;
  std::string name;
  tracing::SpanKind kind = tracing::SpanKind::kInternal;
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  uint32_t droppedAttributes = 0;
  tracing::StatusCode status = tracing::StatusCode::kUnset;
  std::string statusDescription;
};

// ---------------------------------------------------------------------------------------
// Logs. Attribute values of log records may nest (groups become lists of key-values).

struct LogKeyValue;

struct LogValue {
  using List = std::vector<LogKeyValue>;
  std::variant<std::monostate, bool, int64_t, double, std::string, List> value;
};

struct LogKeyValue {
  std::string key;
  LogValue value;
};

// Severity numbers of the log data model: debug 5, info 9, warn 13, error 17.
inline constexpr int kSeverityDebug = 5;
inline constexpr int kSeverityInfo = 9;
inline constexpr int kSeverityWarn = 13;
inline constexpr int kSeverityError = 17;

struct LogRecordData {
  std::shared_ptr<const Scope> scope;
  uint64_t timeUnixNano = 0;
  uint64_t observedUnixNano = 0;
  int severityNumber = 0;
  std::string severityText;
  std::string body;
  std::vector<LogKeyValue> attributes;
  tracing::TraceId traceId;
  tracing::SpanId spanId;
  uint8_t traceFlags = 0;
};

// ---------------------------------------------------------------------------------------
// Metrics.

struct NumberPoint {
  std::vector<Attribute> attributes;
  uint64_t startUnixNano = 0;
  uint64_t timeUnixNano = 0;
  std::variant<double, int64_t> value;
};

struct HistogramPoint {
  std::vector<Attribute> attributes;
  uint64_t startUnixNano = 0;
  uint64_t timeUnixNano = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> bucketCounts;  // one more than bounds: the last is (bound, +Inf)
  std::vector<double> bounds;
};

struct SummaryPoint {
  std::vector<Attribute> attributes;
  uint64_t startUnixNano = 0;
  uint64_t timeUnixNano = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<std::pair<double, double>> quantiles;  // (quantile, value)
};

enum class MetricKind { kGauge, kSum, kHistogram, kSummary };

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  MetricKind kind = MetricKind::kGauge;
  bool monotonic = false;            // sums only; every sum we export is cumulative
  std::vector<NumberPoint> numbers;  // gauge and sum
  std::vector<HistogramPoint> histograms;
  std::vector<SummaryPoint> summaries;
};

struct ScopeMetrics {
  Scope scope;
  std::vector<MetricData> metrics;
};

// Nanoseconds since the Unix epoch, now.
uint64_t NowUnixNano();

}  // namespace velto::otel
