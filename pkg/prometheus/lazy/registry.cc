/*
 * Keeps the process-wide registry in one atomic pointer and merges metric families with extra
 * collectors on Collect(). SetRegistry and GetRegistry both go through Install, where the first
 * candidate to fill the empty slot wins.
 */
#include "pkg/prometheus/lazy/registry.h"

#include <prometheus/text_serializer.h>

#include <atomic>

#include "pkg/base/panic.h"

namespace velto::lazy {
namespace {

constinit std::atomic<Registry*> gRegistry{nullptr};

// Every registry ever installed stays alive: lazy metrics hold references into them.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<Registry>> all;  // guarded by mu
};
// Never deleted, so registries outlive static destructors that may still touch metrics.
Installed& Keep() {
  static Installed* k = new Installed();
  return *k;
}

// Installs with a compare-and-swap from empty; returns the registry that is installed.
Registry* Install(std::shared_ptr<Registry> candidate) {
  Registry* expected = nullptr;
  Registry* raw = candidate.get();
  {
    // Ownership is stored before the pointer is published, as another thread may use it at once. A
    // losing candidate is kept too.
    std::lock_guard lock(Keep().mu);
    Keep().all.push_back(std::move(candidate));
  }
  if (gRegistry.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return raw;
  // The failed exchange wrote the current pointer into `expected`, so the caller gets the winner.
  return expected;
}

}  // namespace

Registry::Registry() : families_(std::make_shared<prometheus::Registry>()) {}

void Registry::Register(std::shared_ptr<prometheus::Collectable> collector) {
  if (!collector) Panic("lazy.Registry.Register: nil collector");
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  auto out = families_->Collect();
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  {
    // Only the copy is made under the lock; collectors run outside it, so a slow one does not
    // block Register.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  for (const auto& c : collectors) {
    auto more = c->Collect();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

std::string Registry::Text() const { return prometheus::TextSerializer().Serialize(Collect()); }

void SetRegistry(std::shared_ptr<Registry> registry) {
  if (!registry) Panic("lazy.SetRegistry: nil registry");
  Install(std::move(registry));
}

Registry& GetRegistry() {
  if (Registry* r = gRegistry.load(std::memory_order_acquire)) return *r;
  // Two threads may both get here and build a registry; Install gives both the same one.
  return *Install(std::make_shared<Registry>());
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

namespace testonly {
void ResetRegistry() { gRegistry.store(nullptr, std::memory_order_release); }
}  // namespace testonly

}  // namespace velto::lazy
