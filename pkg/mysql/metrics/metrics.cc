/*
 * Defines the metric families for database operations and ties a label combination to its series.
 * Resolve looks up the histogram and the counter once and keeps their addresses, so Observe
 * records without another label lookup.
 */
#include "pkg/mysql/metrics/metrics.h"

namespace velto::mysql::metrics {

lazy::HistogramVec DatabaseOperationsLatency(
    {.Namespace = "velto",
     .Subsystem = "database",
     .Name = "operations_latency_seconds",
     .Help = "Histogram of database operation latencies in seconds.",
     .Buckets = std::vector<double>(kLatencyBuckets.begin(), kLatencyBuckets.end())},
    {"replica", "operation", "status"});

lazy::CounterVec DatabaseOperationsTotal({.Namespace = "velto",
                                          .Subsystem = "database",
                                          .Name = "operations_total",
                                          .Help = "Total number of database operations processed."},
                                         {"replica", "operation", "status"});

lazy::CounterVec DatabaseOperationsErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "database",
     .Name = "operations_errors_total",
     .Help = "Total number of database operation errors."},
    {"replica", "operation"});

// Needs handles filled by Resolve: in a default-constructed one both pointers are null.
void Handles::Observe(double seconds) const {
  latency->Observe(seconds);
  total->Increment();
}

Handles Resolve(std::string_view replica, std::string_view operation, std::string_view status) {
  Handles h;
  // Label values are matched by position, so their order must stay that of the family's label
  // list; swapped strings would still compile.
  h.latency = &DatabaseOperationsLatency.WithLabelValues(replica, operation, status);
  h.total = &DatabaseOperationsTotal.WithLabelValues(replica, operation, status);
  return h;
}

}  // namespace velto::mysql::metrics
