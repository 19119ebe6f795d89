/*
 * Registers eight metric families on the process-wide default registry and hands out references to
 * them. The function-local static in Families() builds them on its first call, and the
 * namespace-scope reference at the end makes that call during static initialization.
 */
#include "internal/services/ratelimit/metrics/metrics.h"

namespace velto::ratelimit::metrics {
namespace {

// Prepends the shared prefix, so "decisions_total" is registered as
// "velto_ratelimit_decisions_total". The family is returned by reference, which lets the struct
// refer to the registered object itself.
prometheus::Family<prometheus::Counter>& Counter(const char* name, const char* help) {
  return prometheus::BuildCounter()
      .Name(std::string("velto_ratelimit_") + name)
      .Help(help)
      .Register(lazy::DefaultRegistry().Families());
}

}  // namespace

const prometheus::Histogram::BucketBoundaries& DefaultRegistryFamilies::LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets{
      0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 2, 3, 5, 10};
  return kBuckets;
}

const DefaultRegistryFamilies& Families() {
  // Initialization is by position, so the entries must follow the member order of the struct: two
  // swapped counters would still compile, but each would count under the other's name.
  static const DefaultRegistryFamilies kFamilies{
      Counter("buckets_created_total", "Total number of rate-limit buckets created."),
      Counter("buckets_evicted_total", "Total number of rate-limit buckets evicted."),
      Counter("windows_created_total", "Total number of rate-limit time windows created."),
      Counter("windows_evicted_total", "Total number of rate-limit time windows evicted."),
      Counter("decisions_total", "Total number of rate-limit decisions."),
      Counter("refresh_from_origin_total", "Total number of refreshes from an origin."),
      prometheus::BuildHistogram()
          .Name("velto_ratelimit_origin_sync_latency_seconds")
          .Help("Histogram of origin sync latencies in seconds.")
          .Register(lazy::DefaultRegistry().Families()),
      Counter("refresh_from_origin_errors_total",
              "Total number of errors when refreshing from an origin."),
  };
  return kFamilies;
}

namespace {
// Created when the program starts, as the families of a process-wide default registry are.
[[maybe_unused]] const DefaultRegistryFamilies& kRegistered = Families();
}  // namespace

}  // namespace velto::ratelimit::metrics
