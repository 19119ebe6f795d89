/*
 * Counts cache reads per resource and hit value and hands the totals to the registry on
 * collection. A caller obtains a series once through WithLabelValues, which takes the family's
 * lock, and then increments it without that lock. Collect takes the same lock to walk the series
 * and sums the stripes of each.
 */
#include "pkg/cache/metrics/reads.h"

#include "pkg/prometheus/lazy/registry.h"

namespace velto::cache::metrics {
namespace {

// Numbers threads in the order of their first call and keeps the number per thread. With 16
// stripes, thread numbers 0 and 16 both land on stripe 0, so the increment must still be atomic.
size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace

void ReadsFamily::Series::Increment() {
  stripes_[ThreadStripe() % kStripes].n.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ReadsFamily::Series::Value() const {
  uint64_t sum = 0;
  // Not a snapshot: increments made during the loop may or may not be included.
  for (const auto& s : stripes_) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

ReadsFamily& ReadsFamily::Instance() {
  // Shared with the registry, which keeps it for the life of the process.
  static std::shared_ptr<ReadsFamily> family = [] {
    auto f = std::make_shared<ReadsFamily>();
    // Runs inside the static's initializer, so the family is registered exactly once even when
    // several threads arrive together.
    lazy::GetRegistry().Register(f);
    return f;
  }();
  return *family;
}

ReadsFamily::Series& ReadsFamily::WithLabelValues(const std::string& resource,
                                                  const std::string& hit) {
  ReadsFamily& f = Instance();
  std::lock_guard lock(f.mu_);
  for (const auto& s : f.series_) {
    if (s->resource_ == resource && s->hit_ == hit) return *s;
  }
  // Held by pointer so that a series keeps its address when the vector grows, which the returned
  // references rely on. Plain new is used because make_unique cannot reach the private
  // constructor.
  f.series_.push_back(std::unique_ptr<Series>(new Series(resource, hit)));
  return *f.series_.back();
}

std::vector<prometheus::MetricFamily> ReadsFamily::Collect() const {
  prometheus::MetricFamily family;
  family.name = "velto_cache_reads_total";
  family.help = "Number of cache reads by resource type and hit status.";
  family.type = prometheus::MetricType::Counter;
  std::lock_guard lock(mu_);
  for (const auto& s : series_) {
    prometheus::ClientMetric m;
    m.label = {{"resource", s->resource_}, {"hit", s->hit_}};
    m.counter.value = static_cast<double>(s->Value());
    family.metric.push_back(std::move(m));
  }
  // Without any series the family is left out altogether, not reported with an empty list.
  if (family.metric.empty()) return {};
  return {std::move(family)};
}

}  // namespace velto::cache::metrics
