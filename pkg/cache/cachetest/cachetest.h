// Test fixture for the cache: a test clock, a fresh metrics registry and a cache of text
// keys and values whose refreshes the test can wait for.
#pragma once

#include <prometheus/metric_family.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/cache/cache.h"
#include "pkg/clock/clock.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::cachetest {

// What the test origin answers for a key it does not hold, as a database answers "no rows".
inline const Error& NoRows() {
  static const Error err = errors::New("sql: no rows in result set");
  return err;
}
inline bool IsNoRows(const Error& err) { return errors::Is(err, NoRows()); }

struct Fixture {
  explicit Fixture(Duration refreshTimeout = cache::kDefaultRefreshTimeout,
                   cache::TimingHook timing = {}) {
    static int counter = 0;
    resource = "test_" + std::to_string(++counter);
    auto made = cache::New<std::string, std::string>({.Fresh = std::chrono::seconds(10),
                                                      .Stale = std::chrono::minutes(10),
                                                      .MaxSize = 1000,
                                                      .Resource = resource,
                                                      .Clock = &clock,
                                                      .RefreshTimeout = refreshTimeout,
                                                      .NotFound = IsNoRows,
                                                      .Timing = std::move(timing)});
    cache = std::move(*made);
    impl = dynamic_cast<cache::SwrCache<std::string, std::string>*>(cache.get());
  }

  // Waits until the background workers have nothing queued or running.
  void WaitForRefreshes() {
    for (int i = 0; i < 2000; ++i) {
      if (impl->Idle()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until at most `n` refresh tasks are queued or running.
  void WaitForPendingAtMost(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (impl->PendingRefreshes() <= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The value of a counter (or gauge) series of the process registry; 0 when absent.
  double Counter(const std::string& name, const std::map<std::string, std::string>& labels) {
    for (const auto& family : lazy::GetRegistry().Collect()) {
      if (family.name != name) continue;
      for (const auto& m : family.metric) {
        std::map<std::string, std::string> got;
        for (const auto& l : m.label) got[l.name] = l.value;
        if (got == labels)
          return family.type == prometheus::MetricType::Gauge ? m.gauge.value : m.counter.value;
      }
    }
    return 0;
  }

  clock::TestClock clock;
  std::string resource;
  Context ctx = Context::Background();
  std::unique_ptr<cache::Cache<std::string, std::string>> cache;
  // The cache itself, still reachable after `cache` is handed to a decorator.
  cache::SwrCache<std::string, std::string>* impl = nullptr;
};

}  // namespace velto::cachetest
