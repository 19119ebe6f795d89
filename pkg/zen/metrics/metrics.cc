/*
 * Defines the process-wide HTTP metric vectors and the label names and bucket bounds they are
 * built from. The vectors share one label list, so the same values in the order method, path,
 * status address a request in each of them. The constants stand before the vectors because objects
 * in one file are initialised from top to bottom, and a vector placed first would be given a list
 * not yet constructed.
 */
#include "pkg/zen/metrics/metrics.h"

namespace velto::zen::metrics {
namespace {
const std::vector<std::string> kLabels = {"method", "path", "status"};
}  // namespace

const std::vector<double> latencyBuckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3,
                                            0.4,   0.5,   0.75,  1,    2,    3,    5,   10};
// A value counts in every bucket whose bound is at least as large: a body of 120 bytes misses 100
// and is counted from 1024 upward.
const std::vector<double> bodySizeBuckets = {100,    1024,    4096,    16384,    65536,
                                             262144, 1048576, 4194304, 16777216, 67108864};

lazy::HistogramVec HTTPRequestLatency({.Namespace = "velto",
                                       .Subsystem = "http",
                                       .Name = "request_latency_seconds",
                                       .Help = "Histogram of HTTP request latencies in seconds.",
                                       .Buckets = latencyBuckets},
                                      kLabels);

lazy::CounterVec HTTPRequestTotal({.Namespace = "velto",
                                   .Subsystem = "http",
                                   .Name = "requests_total",
                                   .Help = "Total number of HTTP requests processed."},
                                  kLabels);

lazy::CounterVec HTTPRequestErrorTotal({.Namespace = "velto",
                                        .Subsystem = "http",
                                        .Name = "requests_errors_total",
                                        .Help = "Total number of HTTP request errors."},
                                       kLabels);

lazy::HistogramVec HTTPRequestBodySize({.Namespace = "velto",
                                        .Subsystem = "http",
                                        .Name = "request_body_size_bytes",
                                        .Help = "Histogram of HTTP request body sizes in bytes.",
                                        .Buckets = bodySizeBuckets},
                                       kLabels);

}  // namespace velto::zen::metrics
