// Lazy Prometheus metrics: declared as globals, created and registered on first use.
//
// A package declares its metrics at namespace scope without touching a registry; the first
// use creates the family in the process-wide registry (GetRegistry), which the service
// installs at start-up. Metrics never used never appear on the metrics endpoint.
//
//   inline lazy::CounterVec RequestsTotal(
//       {.Namespace = "velto", .Subsystem = "http", .Name = "requests_total",
//        .Help = "Total HTTP requests."},
//       {"method", "path", "status"});
//
//   RequestsTotal.WithLabelValues("GET", "/v2/liveness", "200").Increment();
//
// Thread-safe. Racing first uses create one family (the others wait for it). After that a use
// is one atomic load plus a lookup of the label values. The returned counter, gauge or histogram
// stays valid for the life of the process; callers on hot paths with fixed labels may keep the
// reference; the series of each vector are also cached in a lock-free table, so a repeated
// WithLabelValues takes no lock at all. A wrong number of label values, a label name that was not
// declared, or a name clash with another family of different help or type are programming faults
// and panic.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/labels.h>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/prometheus/lazy/registry.h"

namespace velto::lazy {

// Every metric of the system lives in this namespace.
inline constexpr std::string_view kNamespace = "velto";

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// Buckets default to the customary latency buckets (5 ms to 10 s).
struct HistogramOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::vector<double> Buckets;
};

// The usual latency buckets, in seconds.
const std::vector<double>& DefaultBuckets();

// Namespace, subsystem and name joined by "_", empty parts left out.
std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name);

namespace internal {

// Runs `create` once, on first use, and keeps the family it returns.
template <class M>
class LazyFamily {
 public:
  template <class Create>
  prometheus::Family<M>& Get(Create&& create) {
    if (auto* f = family_.load(std::memory_order_acquire)) return *f;
    std::call_once(once_, [&] { family_.store(&create(), std::memory_order_release); });
    return *family_.load(std::memory_order_acquire);
  }

 private:
  std::once_flag once_;
  std::atomic<prometheus::Family<M>*> family_{nullptr};
};

prometheus::Family<prometheus::Counter>& NewCounterFamily(const Opts& opts);
prometheus::Family<prometheus::Gauge>& NewGaugeFamily(const Opts& opts);
prometheus::Family<prometheus::Histogram>& NewHistogramFamily(const HistogramOpts& opts);

[[noreturn]] void PanicLabelCount(const std::string& metric, size_t want, size_t got);
[[noreturn]] void PanicLabelNames(const std::string& metric);
// A reusable per-thread buffer for series keys.
std::string& KeyBuffer();
// Appends one label value to a series key, length-prefixed so that keys are unambiguous.
void AppendKeyPart(std::string& key, std::string_view value);

// Series seen so far, by key: an insert-only open-addressing table of immutable entries,
// read without locks. Inserts hold the owner's mutex. Beyond kMaxCachedSeries further series
// are looked up in the family itself (correct, only slower).
template <class M>
class SeriesCache {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxCachedSeries = kSlots / 2;

  M* Find(std::string_view key, size_t hash) const {
    for (size_t i = 0; i < kSlots; ++i) {
      const Entry* e = slots_[(hash + i) % kSlots].load(std::memory_order_acquire);
      if (!e) return nullptr;
      if (e->hash == hash && e->key == key) return e->metric;
    }
    return nullptr;
  }
  // Caller holds the owner's mutex.
  void Insert(std::string key, size_t hash, M* metric) {
    if (owned_.size() >= kMaxCachedSeries) return;
    auto entry = std::make_unique<Entry>(Entry{std::move(key), hash, metric});
    for (size_t i = 0; i < kSlots; ++i) {
      auto& slot = slots_[(hash + i) % kSlots];
      if (slot.load(std::memory_order_relaxed) == nullptr) {
        slot.store(entry.get(), std::memory_order_release);
        owned_.push_back(std::move(entry));
        return;
      }
    }
  }

 private:
  struct Entry {
    std::string key;
    size_t hash;
    M* metric;
  };
  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  std::vector<std::unique_ptr<Entry>> owned_;  // guarded by the owner's mutex
};

// What the three vectors share: label handling, the lazy family and the series cache.
template <class M, class O>
class Vec {
 public:
  Vec(O opts, std::vector<std::string> labelNames)
      : opts_(std::move(opts)), labelNames_(std::move(labelNames)) {}
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  // The metric for these label values, in declaration order.
  template <class... V>
  M& WithLabelValues(const V&... values) {
    return Series(std::initializer_list<std::string_view>{std::string_view(values)...});
  }
  // The metric for these labels, by name.
  M& With(const prometheus::Labels& labels) {
    if (labels.size() != labelNames_.size()) PanicLabelNames(opts_.Name);
    std::vector<std::string_view> values;
    values.reserve(labelNames_.size());
    for (const auto& name : labelNames_) {
      auto it = labels.find(name);
      if (it == labels.end()) PanicLabelNames(opts_.Name);
      values.push_back(it->second);
    }
    return Series(values);
  }
  // The underlying family, created on first use.
  prometheus::Family<M>& Family() {
    return family_.Get([this]() -> auto& { return Create(); });
  }

 private:
  template <class Values>
  M& Series(const Values& values) {
    if (values.size() != labelNames_.size()) {
      PanicLabelCount(opts_.Name, labelNames_.size(), values.size());
    }
    std::string& key = KeyBuffer();
    key.clear();
    for (std::string_view v : values) AppendKeyPart(key, v);
    const size_t hash = std::hash<std::string_view>{}(key);
    if (M* m = cache_.Find(key, hash)) return *m;

    auto& family = Family();
    std::lock_guard lock(mu_);
    if (M* m = cache_.Find(key, hash)) return *m;
    prometheus::Labels labels;
    auto v = values.begin();
    for (const auto& name : labelNames_) labels.emplace(name, std::string(*v++));
    M* m;
    if constexpr (std::is_same_v<M, prometheus::Histogram>) {
      m = &family.Add(labels, opts_.Buckets);
    } else {
      m = &family.Add(labels);
    }
    cache_.Insert(std::string(key), hash, m);
    return *m;
  }

  prometheus::Family<M>& Create() {
    if constexpr (std::is_same_v<M, prometheus::Counter>) {
      return NewCounterFamily(opts_);
    } else if constexpr (std::is_same_v<M, prometheus::Gauge>) {
      return NewGaugeFamily(opts_);
    } else {
      return NewHistogramFamily(opts_);
    }
  }

 protected:
  O opts_;

 private:
  const std::vector<std::string> labelNames_;
  LazyFamily<M> family_;
  std::mutex mu_;  // serialises series creation
  SeriesCache<M> cache_;
};

}  // namespace internal

// A counter family with labels; Increment() the counter WithLabelValues returns.
class CounterVec final : public internal::Vec<prometheus::Counter, Opts> {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames)
      : Vec(std::move(opts), std::move(labelNames)) {}
};

// A gauge family with labels.
class GaugeVec final : public internal::Vec<prometheus::Gauge, Opts> {
 public:
  GaugeVec(Opts opts, std::vector<std::string> labelNames)
      : Vec(std::move(opts), std::move(labelNames)) {}
};

// A histogram family with labels; Observe() on the histogram WithLabelValues returns.
class HistogramVec final : public internal::Vec<prometheus::Histogram, HistogramOpts> {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames)
      : Vec(WithDefaultBuckets(std::move(opts)), std::move(labelNames)) {}

 private:
  static HistogramOpts WithDefaultBuckets(HistogramOpts o) {
    if (o.Buckets.empty()) o.Buckets = DefaultBuckets();
    return o;
  }
};

// A single gauge without labels.
class Gauge {
 public:
  explicit Gauge(Opts opts) : opts_(std::move(opts)) {}
  void Set(double v) { Get().Set(v); }
  void Inc() { Get().Increment(); }
  void Dec() { Get().Decrement(); }
  void Add(double v) { Get().Increment(v); }
  void Sub(double v) { Get().Decrement(v); }
  prometheus::Gauge& Get() {
    if (auto* g = gauge_.load(std::memory_order_acquire)) return *g;
    auto& family = family_.Get([this]() -> auto& { return internal::NewGaugeFamily(opts_); });
    prometheus::Gauge& g = family.Add({});
    gauge_.store(&g, std::memory_order_release);
    return g;
  }

 private:
  const Opts opts_;
  internal::LazyFamily<prometheus::Gauge> family_;
  std::atomic<prometheus::Gauge*> gauge_{nullptr};
};

// Factory forms of the constructors above (the vectors are neither copied nor moved: the
// result initialises the variable directly).
inline CounterVec NewCounterVec(Opts opts, std::vector<std::string> labelNames) {
  return CounterVec(std::move(opts), std::move(labelNames));
}
inline GaugeVec NewGaugeVec(Opts opts, std::vector<std::string> labelNames) {
  return GaugeVec(std::move(opts), std::move(labelNames));
}
inline HistogramVec NewHistogramVec(HistogramOpts opts, std::vector<std::string> labelNames) {
  return HistogramVec(std::move(opts), std::move(labelNames));
}
inline Gauge NewGauge(Opts opts) { return Gauge(std::move(opts)); }

}  // namespace velto::lazy
