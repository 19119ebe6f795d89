// velto_cache_reads_total, counted without a shared cache line: every cache read on every
// thread increments it, so each series keeps one counter per stripe (threads spread over the
// stripes) and the stripes are summed when the registry is collected. The family registers
// itself in the process-wide registry on first use, as the lazy metrics do.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::cache::metrics {

class ReadsFamily final : public prometheus::Collectable {
 public:
  // One series (a resource and a hit value). Thread-safe; lives as long as the process.
  class Series {
   public:
    void Increment();
    uint64_t Value() const;

   private:
    friend class ReadsFamily;
    Series(std::string resource, std::string hit)
        : resource_(std::move(resource)), hit_(std::move(hit)) {}
    static constexpr size_t kStripes = 16;
    struct alignas(64) Stripe {
      std::atomic<uint64_t> n{0};
    };
    std::string resource_;
    std::string hit_;
    std::array<Stripe, kStripes> stripes_;
  };

  // The series for `resource` and `hit` ("true" or "false"), created (and the family
  // registered) on first use. The reference stays valid for the life of the process.
  static Series& WithLabelValues(const std::string& resource, const std::string& hit);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static ReadsFamily& Instance();
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Series>> series_;  // guarded by mu_
};

}  // namespace velto::cache::metrics
