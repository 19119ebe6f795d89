// Metric registries: the one the service exposes, and the separate default one.
//
// A Registry is a prometheus-cpp registry of metric families plus any number of extra
// collectors (the process and runtime collectors of pkg/prometheus/metrics). It is itself a
// prometheus::Collectable, so the metrics server and the telemetry bridge gather everything
// with one Collect():
//
//   auto registry = std::make_shared<lazy::Registry>();
//   registry->Register(prommetrics::NewProcessCollector());
//   lazy::SetRegistry(registry);          // before any lazy metric is used
//   std::string page = registry->Text();  // Prometheus text exposition
//
// Thread-safe.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::lazy {

class Registry final : public prometheus::Collectable {
 public:
  Registry();

  // Where metric families are created (with the prometheus-cpp builders).
  prometheus::Registry& Families() { return *families_; }

  // Adds a collector gathered after the families, in registration order.
  void Register(std::shared_ptr<prometheus::Collectable> collector);

  // Families first, then each collector's.
  std::vector<prometheus::MetricFamily> Collect() const override;

  // Collect() in the Prometheus text exposition format.
  std::string Text() const;

 private:
  std::shared_ptr<prometheus::Registry> families_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;  // guarded by mu_
};

// Installs `registry` as the process-wide registry unless one is installed already (the
// first wins, also over the private one an early metric use creates). Nil panics with
// "lazy.SetRegistry: nil registry". Thread-safe.
void SetRegistry(std::shared_ptr<Registry> registry);

// The process-wide registry; creates and installs an empty one when none is installed yet.
Registry& GetRegistry();

// The process-wide default registry, apart from the one above: metrics registered here
// exist in the process but the metrics server does not expose them.
Registry& DefaultRegistry();

namespace testonly {
// Forgets the installed process-wide registry (it stays alive; metrics created on it keep
// working). Lazy metrics used afterwards must be fresh objects.
void ResetRegistry();
}  // namespace testonly

}  // namespace velto::lazy
