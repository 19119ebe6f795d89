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
// reference; the series of each vector are also cached in a lock-free table keyed by a hash of
// the label values, so a repeated WithLabelValues takes no lock and builds no string. Several
// vectors of the same labels can share one hashing through LabelValues. A wrong number of label values, a label name that was not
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
#include <cstdint>
#include <cstring>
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
// The hash of a series' label values, taken word by word straight from the values (no key is
// built): each value's length, then its bytes. Only for the in-process series table.
inline uint64_t HashMix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}
inline uint64_t HashLabelValue(uint64_t h, std::string_view v) {
  const char* p = v.data();
  size_t n = v.size();
  h = HashMix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = HashMix(h, w);
  }
  // The last 1 to 7 bytes, read as two overlapping (or repeated) pieces; the length is mixed in
  // already, so no two tails of one length read the same.
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h = HashMix(h, (uint64_t{a} << 32) | b);
  } else if (n != 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    h = HashMix(h, (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1));
  }
  return h;
}
template <class Values>
size_t HashLabelValues(const Values& values) {
  uint64_t h = 0;
  for (std::string_view v : values) h = HashLabelValue(h, v);
  h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

// Series seen so far, by label values: an insert-only open-addressing table of immutable
// entries, read without locks. Inserts hold the owner's mutex. Beyond kMaxCachedSeries further
// series are looked up in the family itself (correct, only slower).
template <class M>
class SeriesCache {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxCachedSeries = kSlots / 2;

  // `values` has as many entries as the vector has labels.
  template <class Values>
  M* Find(const Values& values, size_t hash) const {
    for (size_t i = 0; i < kSlots; ++i) {
      const Entry* e = slots_[(hash + i) % kSlots].load(std::memory_order_acquire);
      if (!e) return nullptr;
      if (e->hash == hash && Equal(e->values, values)) return e->metric;
    }
    return nullptr;
  }
  // Caller holds the owner's mutex.
  template <class Values>
  void Insert(const Values& values, size_t hash, M* metric) {
    if (owned_.size() >= kMaxCachedSeries) return;
    auto entry = std::make_unique<Entry>(
        Entry{std::vector<std::string>(values.begin(), values.end()), hash, metric});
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
    std::vector<std::string> values;
    size_t hash;
    M* metric;
  };
  template <class Values>
  static bool Equal(const std::vector<std::string>& stored, const Values& values) {
    auto s = stored.begin();
    for (std::string_view v : values) {
      const std::string& have = *s++;
      if (have.size() != v.size() || std::memcmp(have.data(), v.data(), v.size()) != 0) {
        return false;
      }
    }
    return true;
  }
  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  std::vector<std::unique_ptr<Entry>> owned_;  // guarded by the owner's mutex
};

// What a LabelValues may refer to: anything a string_view can view, except a temporary
// string, which would leave the view dangling.
template <class V>
concept ViewableLabelValue = std::is_convertible_v<V&&, std::string_view> &&
    (std::is_lvalue_reference_v<V> || !std::is_same_v<std::remove_cvref_t<V>, std::string>);

}  // namespace internal

// Label values hashed once, for looking up the same labels in several vectors:
//   lazy::LabelValues<3> labels(method, path, status);
//   RequestsTotal.WithLabelValues(labels).Increment();
// It only refers to the values: they must outlive it.
template <size_t N>
class LabelValues {
 public:
  template <internal::ViewableLabelValue... V>
  explicit LabelValues(V&&... values)
      : values_{std::string_view(values)...}, hash_(internal::HashLabelValues(values_)) {
    static_assert(sizeof...(V) == N, "one value per label");
  }
  const std::array<std::string_view, N>& values() const { return values_; }
  size_t hash() const { return hash_; }

 private:
  std::array<std::string_view, N> values_;
  size_t hash_;
};

namespace internal {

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
    std::initializer_list<std::string_view> list{std::string_view(values)...};
    return Series(list, HashLabelValues(list));
  }
  template <size_t N>
  M& WithLabelValues(const LabelValues<N>& labels) {
    return Series(labels.values(), labels.hash());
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
    return Series(values, HashLabelValues(values));
  }
  // The underlying family, created on first use.
  prometheus::Family<M>& Family() {
    return family_.Get([this]() -> auto& { return Create(); });
  }

 private:
  template <class Values>
  M& Series(const Values& values, size_t hash) {
    if (values.size() != labelNames_.size()) {
      PanicLabelCount(opts_.Name, labelNames_.size(), values.size());
    }
    if (M* m = cache_.Find(values, hash)) return *m;

    auto& family = Family();
    std::lock_guard lock(mu_);
    if (M* m = cache_.Find(values, hash)) return *m;
    prometheus::Labels labels;
    auto v = values.begin();
    for (const auto& name : labelNames_) labels.emplace(name, std::string(*v++));
    M* m;
    if constexpr (std::is_same_v<M, prometheus::Histogram>) {
      m = &family.Add(labels, opts_.Buckets);
    } else {
      m = &family.Add(labels);
    }
    cache_.Insert(values, hash, m);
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
