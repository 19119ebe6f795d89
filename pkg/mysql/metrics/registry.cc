/*
 * Holds the one metrics registry of the process, created on the first call and shared afterwards.
 */
#include "pkg/mysql/metrics/registry.h"

#include <prometheus/registry.h>

namespace velto::mysql::metrics::internal {
std::shared_ptr<prometheus::Registry> ProcessRegistry() {
  static auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}
}  // namespace velto::mysql::metrics::internal
