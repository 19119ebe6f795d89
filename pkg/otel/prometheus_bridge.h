// The bridge that exports a Prometheus registry as OTLP metrics: at each collection it
// gathers the registry's metric families and converts them.
//
//   auto bridge = std::make_shared<PrometheusBridge>(registry);   // a prometheus::Collectable
//   PeriodicReader reader(exporter, {bridge});
//
// Counters become monotonic cumulative sums, gauges (and untyped metrics) gauges, histograms
// cumulative histograms with the finite bucket bounds, summaries summaries. Labels become
// text attributes; names and help texts are kept; cumulative points start at the process
// start. All points land in the scope "prometheus-bridge". Thread-safe.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "pkg/otel/metrics.h"

namespace velto::otel {

inline constexpr std::string_view kPrometheusBridgeScope = "prometheus-bridge";

// The conversion alone (pure).
ScopeMetrics ConvertPrometheus(const std::vector<prometheus::MetricFamily>& families,
                               uint64_t startUnixNano, uint64_t nowUnixNano);

class PrometheusBridge : public MetricProducer {
 public:
  explicit PrometheusBridge(std::shared_ptr<prometheus::Collectable> source);
  Error Produce(const Context& ctx, std::vector<ScopeMetrics>& out) override;

 private:
  std::shared_ptr<prometheus::Collectable> source_;
  uint64_t startUnixNano_;
};

}  // namespace velto::otel
