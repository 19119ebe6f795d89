// OTLP protobuf encoding of our telemetry data: the bodies of the three export requests,
// and the reading of an export response. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/otel/data.h"

namespace velto::otel {

// An ExportTraceServiceRequest: one resource, the spans grouped by scope in first-seen order.
std::string EncodeTraces(const Resource& resource, const std::vector<SpanData>& spans);
// An ExportLogsServiceRequest, grouped like the spans.
std::string EncodeLogs(const Resource& resource, const std::vector<LogRecordData>& records);
// An ExportMetricsServiceRequest.
std::string EncodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes);

// What a collector said about an export it accepted only in part.
struct PartialSuccess {
  int64_t rejected = 0;
  std::string message;
};
// Reads an export response body (any of the three; they share one shape). An empty body
// is a full success.
Result<PartialSuccess> DecodeExportResponse(std::string_view body);

}  // namespace velto::otel
