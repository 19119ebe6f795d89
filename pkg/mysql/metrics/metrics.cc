#include "pkg/mysql/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>

#include "pkg/mysql/metrics/registry.h"

namespace velto::mysql::metrics {
namespace {

prometheus::Family<prometheus::Histogram>& LatencyFamily() {
  static auto& family = prometheus::BuildHistogram()
                            .Name("velto_database_operations_latency_seconds")
                            .Help("Histogram of database operation latencies in seconds.")
                            .Register(*internal::ProcessRegistry());
  return family;
}

prometheus::Family<prometheus::Counter>& TotalFamily() {
  static auto& family = prometheus::BuildCounter()
                            .Name("velto_database_operations_total")
                            .Help("Total number of database operations processed.")
                            .Register(*internal::ProcessRegistry());
  return family;
}

}  // namespace

void Handles::Observe(double seconds) const {
  latency->Observe(seconds);
  total->Increment();
}

Handles Resolve(std::string_view replica, std::string_view operation, std::string_view status) {
  prometheus::Labels labels{{"replica", std::string(replica)},
                            {"operation", std::string(operation)},
                            {"status", std::string(status)}};
  Handles h;
  h.latency = &LatencyFamily().Add(labels, prometheus::Histogram::BucketBoundaries(
                                               kLatencyBuckets.begin(), kLatencyBuckets.end()));
  h.total = &TotalFamily().Add(labels);
  return h;
}

}  // namespace velto::mysql::metrics
