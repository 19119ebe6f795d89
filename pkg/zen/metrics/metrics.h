// The Prometheus metrics of HTTP requests, filled by the observability middleware.
//
//   zen::metrics::HTTPRequestTotal.WithLabelValues("POST", "/v1/liveness", "200").Increment();
//
// Lazy vectors (pkg/prometheus/lazy): a family appears in the registry, and so on /metrics,
// only after its first use. Labels, in order: method, path, status. Nothing records request
// errors, so `velto_http_requests_errors_total` never shows up.
//
// Thread-safe.
#pragma once

#include <vector>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::zen::metrics {

// Upper bounds of the latency histogram, in seconds.
extern const std::vector<double> latencyBuckets;
// Upper bounds of the body-size histogram, in bytes.
extern const std::vector<double> bodySizeBuckets;

// velto_http_request_latency_seconds
extern lazy::HistogramVec HTTPRequestLatency;
// velto_http_requests_total
extern lazy::CounterVec HTTPRequestTotal;
// velto_http_requests_errors_total
extern lazy::CounterVec HTTPRequestErrorTotal;
// velto_http_request_body_size_bytes
extern lazy::HistogramVec HTTPRequestBodySize;

}  // namespace velto::zen::metrics
