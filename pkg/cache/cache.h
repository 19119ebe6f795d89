// Package cache: a generic stale-while-revalidate cache in front of a slow origin.
//
// Every entry is first fresh, then stale, then expired. A fresh entry is served directly; a
// stale entry is served too, and a refresh from the origin is queued for ten background
// workers; an expired entry counts as absent and the origin is asked at once. Negative
// ("null") entries remember that the origin has nothing for a key. They count against
// `MaxSize` like any entry, but only a share of it is theirs (`kNullShareDivisor`), evicted
// among themselves, and they never push a value out: a flood of keys the origin lacks (random
// bearer tokens) cannot evict the keys it has.
//
//   auto c = cache::New<std::string, Row>({.Fresh = 10s, .Stale = 10min, .MaxSize = 1000,
//                                          .Resource = "row", .Clock = &clock});
//   auto r = (*c)->SWR(ctx, key, [&](const Context& ctx) { return LoadRow(ctx, key); },
//                      DefaultFindFirstOp);
//   if (r.err) return r.err;
//   if (r.hit == CacheHit::kNull) { /* the origin has no such row */ }
//
// Thread-safe: every operation may be called from any number of threads. The cache owns
// its workers and its size-gauge refresher; destroying it stops and joins them (a refresh
// that is running completes first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"
#include "pkg/cache/codec.h"
#include "pkg/cache/internal.h"
#include "pkg/cache/refresh_queue.h"
#include "pkg/cache/store.h"
#include "pkg/clock/clock.h"

namespace velto::cache {

// The kind of answer a read gives.
enum class CacheHit { kNull = 0, kHit = 1, kMiss = 2 };

// What an op function tells the cache to write after a load from the origin.
enum class Op { kNoop = 0, kWriteValue = 1, kWriteNull = 2 };

using OpFunc = std::function<Op(const Error& loadError)>;

// Loaders, supplied per call. A single-key loader returns the value; a batch loader returns
// a map that may be absent altogether (as distinct from empty); a fallback loader returns
// the value and the canonical key under which it is to be stored.
template <class V>
using Loader = std::function<Result<V>(const Context&)>;
template <class K, class V>
using ManyLoader = std::function<Result<std::optional<std::unordered_map<K, V>>>(
    const Context&, const std::vector<K>&)>;
template <class K, class V>
using FallbackLoader = std::function<Result<std::pair<V, K>>(const Context&)>;

template <class V>
struct Lookup {
  V value{};
  CacheHit hit = CacheHit::kMiss;
};

template <class V>
struct SwrResult {
  V value{};
  CacheHit hit = CacheHit::kMiss;
  Error err;
};

template <class K, class V>
struct ManyResult {
  std::unordered_map<K, V> values;
  std::unordered_map<K, CacheHit> hits;
  Error err;
};

// Background refreshes outlive the request that queued them, but never longer than this:
// an origin that hangs must not hold the ten workers forever.
inline constexpr std::chrono::seconds kDefaultRefreshTimeout{30};
inline constexpr size_t kRefreshQueueCapacity = 1000;
inline constexpr size_t kRefreshWorkers = 10;
inline constexpr std::chrono::seconds kSizeGaugePeriod{60};
// Null entries may take up to a tenth of `MaxSize` (at least one entry).
inline constexpr int64_t kNullShareDivisor = 10;

// The most null entries a cache of `maxSize` entries keeps.
constexpr int64_t NullCapacity(int64_t maxSize) {
  return maxSize / kNullShareDivisor > 0 ? maxSize / kNullShareDivisor : 1;
}

// How long an operation took, for the caller of the request it ran in (a response timing
// header): `Wanted` says whether a report on `ctx` would reach anyone, so the clock is read
// only then; `Record` takes the report (name, attributes, duration). Unset: nothing is timed.
struct TimingHook {
  std::function<bool(const Context&)> Wanted;
  std::function<void(const Context&, std::string name,
                     std::map<std::string, std::string> attributes, std::chrono::nanoseconds took)>
      Record;
};

struct Config {
  Duration Fresh{0};
  Duration Stale{0};
  int64_t MaxSize = 0;
  std::string Resource;
  clock::Clock* Clock = nullptr;  // required; must outlive the cache
  // Keys are secrets (such as key hashes): never written to logs or span attributes.
  bool SensitiveKeys = false;
  Duration RefreshTimeout = kDefaultRefreshTimeout;
  // Whether a load's error means the origin holds no such value (a database's "no rows"):
  // that is no failure of a refresh, and is not warned about. Unset: every error is one.
  std::function<bool(const Error&)> NotFound;
  TimingHook Timing;
};

// The cache as its callers see it. Every operation but Name takes a context first.
template <class K, class V>
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Lookup<V> Get(const Context& ctx, const K& key) = 0;
  virtual ManyResult<K, V> GetMany(const Context& ctx, const std::vector<K>& keys) = 0;
  virtual void Set(const Context& ctx, const K& key, V value) = 0;
  virtual void SetMany(const Context& ctx, const std::unordered_map<K, V>& values) = 0;
  virtual void SetNull(const Context& ctx, const K& key) = 0;
  virtual void SetNullMany(const Context& ctx, const std::vector<K>& keys) = 0;
  virtual void Remove(const Context& ctx, const std::vector<K>& keys) = 0;
  virtual void Clear(const Context& ctx) = 0;
  virtual Result<std::string> Dump(const Context& ctx) = 0;
  virtual Error Restore(const Context& ctx, std::string_view data) = 0;
  virtual std::string Name() const = 0;
  virtual SwrResult<V> SWR(const Context& ctx, const K& key, Loader<V> refreshFromOrigin,
                           OpFunc op) = 0;
  virtual ManyResult<K, V> SWRMany(const Context& ctx, const std::vector<K>& keys,
                                   ManyLoader<K, V> refreshFromOrigin, OpFunc op) = 0;
  virtual SwrResult<V> SWRWithFallback(const Context& ctx, const std::vector<K>& candidates,
                                       FallbackLoader<K, V> refreshFromOrigin, OpFunc op) = 0;
  // Whether keys must be kept out of logs and spans (see Config::SensitiveKeys).
  virtual bool SensitiveKeys() const = 0;
};

template <class K, class V>
class SwrCache;

// Builds a cache. Fails with "invalid cache config: ..." without a clock, "capacity should be
// positive" for a MaxSize below 1 and "ttl should be positive" for a Stale below or at zero.
template <class K, class V>
Result<std::unique_ptr<Cache<K, V>>> New(Config config);

// ---------------------------------------------------------------------------------------
// Implementation.

template <class V>
struct SwrEntry {
  V value{};
  CacheHit hit = CacheHit::kHit;
  clock::Time fresh;
  clock::Time stale;
};

template <class K, class V>
class SwrCache final : public Cache<K, V> {
 public:
  using Entry = SwrEntry<V>;

  static Result<std::unique_ptr<Cache<K, V>>> Make(Config config) {
    if (Error err = internal::CheckClock(config.Clock)) return err;
    std::string resource = config.Resource;
    auto store = Store<K, Entry>::New(StoreConfig{.capacity = config.MaxSize,
                                                  .ttl = config.Stale,
                                                  .negativeCapacity = NullCapacity(config.MaxSize)},
                                      [resource](const K&, const Entry&, DeletionCause cause) {
                                        internal::CountDeleted(resource, DeletionCauseName(cause));
                                      });
    if (!store.ok()) return store.error();
    return std::unique_ptr<Cache<K, V>>(new SwrCache(std::move(config), std::move(*store)));
  }

  ~SwrCache() override {
    stopGauges_();
    // Joins the workers before the store and the in-flight set go away.
    queue_.reset();
  }

  std::string Name() const override { return config_.Resource; }
  bool SensitiveKeys() const override { return config_.SensitiveKeys; }

  Lookup<V> Get(const Context& ctx, const K& key) override {
    auto start = TimingStart(ctx);
    auto entry = Read(key);
    if (!entry) {
      RecordTiming(ctx, "cache_get", "miss", start);
      return {};
    }
    auto now = config_.Clock->Now();
    if (now >= entry->stale) {
      store_->Delete(key);
      RecordTiming(ctx, "cache_get", "miss", start);
      return {};
    }
    RecordTiming(ctx, "cache_get", now < entry->fresh ? "fresh" : "stale", start);
    return {entry->value, entry->hit};
  }

  ManyResult<K, V> GetMany(const Context&, const std::vector<K>& keys) override {
    ManyResult<K, V> out;
    out.values.reserve(keys.size());
    out.hits.reserve(keys.size());
    auto now = config_.Clock->Now();
    for (const auto& key : keys) {
      auto entry = Read(key);
      if (entry && now < entry->stale) {
        out.values[key] = entry->value;
        out.hits[key] = entry->hit;
        continue;
      }
      if (entry) store_->Delete(key);
      out.hits[key] = CacheHit::kMiss;
    }
    return out;
  }

  void Set(const Context&, const K& key, V value) override {
    Write(key, std::move(value), CacheHit::kHit, config_.Clock->Now());
  }

  void SetMany(const Context&, const std::unordered_map<K, V>& values) override {
    auto now = config_.Clock->Now();
    for (const auto& [key, value] : values) Write(key, value, CacheHit::kHit, now);
  }

  void SetNull(const Context&, const K& key) override {
    Write(key, V{}, CacheHit::kNull, config_.Clock->Now());
  }

  void SetNullMany(const Context&, const std::vector<K>& keys) override {
    auto now = config_.Clock->Now();
    for (const auto& key : keys) Write(key, V{}, CacheHit::kNull, now);
  }

  void Remove(const Context&, const std::vector<K>& keys) override {
    for (const auto& key : keys) store_->Delete(key);
  }

  void Clear(const Context&) override { store_->Clear(); }

  Result<std::string> Dump(const Context&) override {
    json::Writer w;
    w.BeginObject();
    store_->Range([&](const K& key, const Entry& e) {
      w.Key(KeyText(key));
      w.BeginObject();
      w.Key("value");
      EncodeValue(w, e.value);
      w.Key("hit");
      w.Int(static_cast<int>(e.hit));
      w.Key("fresh");
      w.String(internal::FormatRFC3339Nano(e.fresh));
      w.Key("stale");
      w.String(internal::FormatRFC3339Nano(e.stale));
      w.EndObject();
    });
    w.EndObject();
    return w.Take();
  }

  Error Restore(const Context& ctx, std::string_view data) override {
    struct Decoded {
      K key;
      V value;
      CacheHit hit;
      clock::Time fresh, stale;
    };
    std::vector<Decoded> entries;
    if (Error err = internal::DecodeDump(
            data,
            [&](const std::string& keyText, const nlohmann::ordered_json& value, int hit,
                clock::Time fresh, clock::Time stale) -> Error {
              auto key = KeyFromText<K>(keyText);
              if (!key.ok()) return key.error();
              Decoded d{std::move(*key), V{}, static_cast<CacheHit>(hit), fresh, stale};
              if (d.hit != CacheHit::kNull) {
                auto v = DecodeValue<V>(value);
                if (!v.ok()) return v.error();
                d.value = std::move(*v);
              }
              entries.push_back(std::move(d));
              return Error();
            })) {
      return err;
    }
    auto now = config_.Clock->Now();
    for (auto& d : entries) {
      if (!(now < d.fresh || now < d.stale)) continue;
      if (d.hit == CacheHit::kNull) {
        SetNull(ctx, d.key);
      } else {
        Set(ctx, d.key, std::move(d.value));
      }
    }
    return Error();
  }

  SwrResult<V> SWR(const Context& ctx, const K& key, Loader<V> refreshFromOrigin,
                   OpFunc op) override {
    auto start = TimingStart(ctx);
    auto now = config_.Clock->Now();
    if (auto entry = Read(key)) {
      if (now < entry->fresh) {
        RecordTiming(ctx, "cache_swr", "fresh", start);
        return {entry->value, entry->hit, Error()};
      }
      if (now < entry->stale) {
        QueueRefresh(ctx, [this, key, loader = refreshFromOrigin, op](const Context& bg) {
          Revalidate(bg, key, loader, op);
        });
        RecordTiming(ctx, "cache_swr", "stale", start);
        return {entry->value, entry->hit, Error()};
      }
      store_->Delete(key);
    }
    auto loaded = refreshFromOrigin(ctx);
    RecordTiming(ctx, "cache_swr", "miss", start);
    Error err = loaded.error();
    Op answer = op(err);
    V value = loaded.ok() ? std::move(*loaded) : V{};
    Apply(key, value, answer);
    if (err) return {std::move(value), CacheHit::kMiss, err};
    CacheHit hit = answer == Op::kWriteValue                           ? CacheHit::kHit
                   : (answer == Op::kWriteNull || answer == Op::kNoop) ? CacheHit::kNull
                                                                       : CacheHit::kMiss;
    return {std::move(value), hit, Error()};
  }

  ManyResult<K, V> SWRMany(const Context& ctx, const std::vector<K>& keys,
                           ManyLoader<K, V> refreshFromOrigin, OpFunc op) override {
    ManyResult<K, V> out = GetMany(ctx, keys);
    auto now = config_.Clock->Now();
    std::vector<K> missingKeys, staleKeys;
    std::unordered_set<K> seen;
    for (const auto& key : keys) {
      if (!seen.insert(key).second) continue;
      CacheHit hit = out.hits[key];
      if (hit == CacheHit::kMiss) {
        missingKeys.push_back(key);
      } else if (hit == CacheHit::kHit) {
        auto entry = Read(key);
        if (entry && now > entry->fresh && now < entry->stale) staleKeys.push_back(key);
      }
    }
    if (!staleKeys.empty()) {
      QueueRefresh(ctx, [this, staleKeys, loader = refreshFromOrigin, op](const Context& bg) {
        RevalidateMany(bg, staleKeys, loader, op);
      });
    }
    if (!missingKeys.empty()) {
      auto loaded = refreshFromOrigin(ctx, missingKeys);
      Error err = loaded.error();
      Op answer = op(err);
      if (answer == Op::kWriteValue && loaded.ok() && loaded->has_value()) {
        const auto& found = **loaded;
        SetMany(ctx, found);
        for (const auto& [k, v] : found) {
          out.values[k] = v;
          out.hits[k] = CacheHit::kHit;
        }
        std::vector<K> notFoundKeys;
        for (const auto& k : missingKeys) {
          if (!found.count(k)) notFoundKeys.push_back(k);
        }
        if (!notFoundKeys.empty()) {
          SetNullMany(ctx, notFoundKeys);
          for (const auto& k : notFoundKeys) out.hits[k] = CacheHit::kNull;
        }
      } else if (answer == Op::kWriteNull) {
        SetNullMany(ctx, missingKeys);
        for (const auto& k : missingKeys) out.hits[k] = CacheHit::kNull;
      }
      if (err) out.err = err;
    }
    return out;
  }

  SwrResult<V> SWRWithFallback(const Context& ctx, const std::vector<K>& candidates,
                               FallbackLoader<K, V> refreshFromOrigin, OpFunc op) override {
    auto start = TimingStart(ctx);
    auto now = config_.Clock->Now();
    for (const auto& candidate : candidates) {
      auto entry = Read(candidate);
      if (!entry) continue;
      if (now < entry->fresh) {
        RecordTiming(ctx, "cache_swr_fallback", "fresh", start);
        return {entry->value, entry->hit, Error()};
      }
      if (now < entry->stale) {
        if (Claim(candidate)) {
          bool queued = QueueRefresh(
              ctx, [this, candidate, loader = refreshFromOrigin, op](const Context& bg) {
                RevalidateWithCanonicalKey(bg, candidate, loader, op);
              });
          if (!queued) Release(candidate);
        }
        RecordTiming(ctx, "cache_swr_fallback", "stale", start);
        return {entry->value, entry->hit, Error()};
      }
      store_->Delete(candidate);
    }
    auto loaded = refreshFromOrigin(ctx);
    RecordTiming(ctx, "cache_swr_fallback", "miss", start);
    Error err = loaded.error();
    Op answer = op(err);
    if (err) return {V{}, CacheHit::kMiss, err};
    auto& [value, canonicalKey] = *loaded;
    CacheHit hit = CacheHit::kNull;
    switch (answer) {
      case Op::kWriteValue:
        Set(ctx, canonicalKey, value);
        hit = CacheHit::kHit;
        break;
      case Op::kWriteNull:
        SetNull(ctx, canonicalKey);
        hit = CacheHit::kNull;
        break;
      case Op::kNoop:
        hit = CacheHit::kMiss;
        break;
    }
    return {std::move(value), hit, Error()};
  }

  // For tests: true when no refresh is queued or running.
  bool Idle() {
    if (queue_->Pending() != 0) return false;
    std::lock_guard lock(inflightMu_);
    return inflightRefreshes_.empty();
  }

  // For tests: the refresh tasks queued or running.
  size_t PendingRefreshes() const { return queue_->Pending(); }

 private:
  SwrCache(Config config, std::unique_ptr<Store<K, Entry>> store)
      : config_(std::move(config)),
        store_(std::move(store)),
        queue_(std::make_unique<RefreshQueue>(kRefreshQueueCapacity, kRefreshWorkers)) {
    Store<K, Entry>* s = store_.get();
    std::string resource = config_.Resource;
    stopGauges_ = internal::StartSizeGauges(kSizeGaugePeriod, [s, resource] {
      internal::SetSizeGauges(resource, s->Size(), s->Capacity());
    });
  }

  bool IsNotFound(const Error& err) const { return config_.NotFound && config_.NotFound(err); }

  // The start of a timed operation; the zero time point when nobody would see the entry.
  std::chrono::steady_clock::time_point TimingStart(const Context& ctx) const {
    const TimingHook& t = config_.Timing;
    return t.Wanted && t.Record && t.Wanted(ctx) ? std::chrono::steady_clock::now()
                                                 : std::chrono::steady_clock::time_point();
  }

  // One report named `name` with the attributes cache and status, measured from `start`.
  // Outside a request nothing is recorded: skip building the report.
  void RecordTiming(const Context& ctx, const char* name, const char* status,
                    std::chrono::steady_clock::time_point start) const {
    if (start == std::chrono::steady_clock::time_point()) return;
    config_.Timing.Record(ctx, name, {{"cache", config_.Resource}, {"status", status}},
                          std::chrono::steady_clock::now() - start);
  }

  std::optional<Entry> Read(const K& key) {
    auto entry = store_->Get(key);
    reads_.Count(entry.has_value());
    return entry;
  }

  void Write(const K& key, V value, CacheHit hit, clock::Time now) {
    Entry entry{std::move(value), hit,
                now + std::chrono::duration_cast<clock::Time::duration>(config_.Fresh),
                now + std::chrono::duration_cast<clock::Time::duration>(config_.Stale)};
    if (hit == CacheHit::kNull) {
      store_->SetNegative(key, std::move(entry));
    } else {
      store_->Set(key, std::move(entry));
    }
  }

  void Apply(const K& key, const V& value, Op answer) {
    auto now = config_.Clock->Now();
    if (answer == Op::kWriteValue) {
      Write(key, value, CacheHit::kHit, now);
    } else if (answer == Op::kWriteNull) {
      Write(key, V{}, CacheHit::kNull, now);
    }
  }

  // Queues a refresh that runs with the caller's values but its own deadline. When the
  // queue is full the caller waits, but never past its own deadline; then nothing is queued.
  bool QueueRefresh(const Context& ctx, std::function<void(const Context&)> refresh) {
    Context detached = WithoutCancel(ctx);
    Duration timeout = config_.RefreshTimeout;
    return queue_->Push(ctx, [detached, timeout, refresh = std::move(refresh)] {
      auto [bg, cancel] = WithTimeout(detached, timeout);
      refresh(bg);
      cancel();
    });
  }

  bool Claim(const K& key) {
    std::lock_guard lock(inflightMu_);
    return inflightRefreshes_.insert(key).second;
  }

  void Release(const K& key) {
    std::lock_guard lock(inflightMu_);
    inflightRefreshes_.erase(key);
  }

  void Revalidate(const Context& ctx, const K& key, const Loader<V>& loader, const OpFunc& op) {
    // A task that runs after an earlier refresh of the key has ended loads again, even when
    // that refresh left the entry fresh: the origin may have changed since that load began.
    if (!Claim(key)) return;
    internal::CountRevalidations(config_.Resource, 1);
    Result<V> loaded = CallLoader(loader, ctx);
    Error err = loaded.error();
    if (err && !IsNotFound(err)) {
      internal::WarnRevalidate(
          "failed to revalidate", err,
          config_.SensitiveKeys ? std::nullopt : std::optional<std::string>(KeyText(key)));
    }
    Apply(key, loaded.ok() ? *loaded : V{}, op(err));
    Release(key);
  }

  void RevalidateMany(const Context& ctx, const std::vector<K>& keys,
                      const ManyLoader<K, V>& loader, const OpFunc& op) {
    std::vector<K> keysToRefresh;
    {
      std::lock_guard lock(inflightMu_);
      for (const auto& k : keys) {
        if (inflightRefreshes_.insert(k).second) keysToRefresh.push_back(k);
      }
    }
    if (keysToRefresh.empty()) return;
    internal::CountRevalidations(config_.Resource, static_cast<int64_t>(keysToRefresh.size()));
    Result<std::optional<std::unordered_map<K, V>>> loaded = errors::New("refresh did not run");
    try {
      loaded = loader(ctx, keysToRefresh);
    } catch (const std::exception& e) {
      loaded = errors::New(std::string("refresh panicked: ") + e.what());
    }
    Error err = loaded.error();
    if (err && !IsNotFound(err)) {
      std::optional<std::string> keysText;
      if (!config_.SensitiveKeys) {
        std::vector<std::string> texts;
        for (const auto& k : keysToRefresh) texts.push_back(KeyText(k));
        keysText = internal::ListText(texts);
      }
      internal::WarnRevalidateMany("failed to revalidate many", err, keysText);
    }
    Op answer = op(err);
    auto now = config_.Clock->Now();
    if (answer == Op::kWriteValue && loaded.ok() && loaded->has_value()) {
      const auto& found = **loaded;
      for (const auto& [k, v] : found) Write(k, v, CacheHit::kHit, now);
      for (const auto& k : keysToRefresh) {
        if (!found.count(k)) Write(k, V{}, CacheHit::kNull, now);
      }
    } else if (answer == Op::kWriteNull) {
      for (const auto& k : keysToRefresh) Write(k, V{}, CacheHit::kNull, now);
    }
    std::lock_guard lock(inflightMu_);
    for (const auto& k : keysToRefresh) inflightRefreshes_.erase(k);
  }

  void RevalidateWithCanonicalKey(const Context& ctx, const K& dedupeKey,
                                  const FallbackLoader<K, V>& loader, const OpFunc& op) {
    internal::CountRevalidations(config_.Resource, 1);
    Result<std::pair<V, K>> loaded = errors::New("refresh did not run");
    try {
      loaded = loader(ctx);
    } catch (const std::exception& e) {
      loaded = errors::New(std::string("refresh panicked: ") + e.what());
    }
    Error err = loaded.error();
    if (err && !IsNotFound(err)) {
      internal::WarnRevalidate("failed to revalidate with canonical key", err, std::nullopt);
    } else {
      Op answer = op(err);
      // A load that found nothing has no canonical key; writing a null entry under the
      // empty key would poison that key for every caller.
      if (loaded.ok() && !(loaded->second == K{})) {
        const auto& [value, canonicalKey] = *loaded;
        Apply(canonicalKey, value, answer);
      }
    }
    Release(dedupeKey);
  }

  Result<V> CallLoader(const Loader<V>& loader, const Context& ctx) {
    try {
      return loader(ctx);
    } catch (const std::exception& e) {
      // A background refresh must release its key even when the origin code faults.
      return errors::New(std::string("refresh panicked: ") + e.what());
    }
  }

  Config config_;
  internal::ReadCounter reads_{config_.Resource};
  std::unique_ptr<Store<K, Entry>> store_;
  std::mutex inflightMu_;
  std::unordered_set<K> inflightRefreshes_;  // guarded by inflightMu_
  std::unique_ptr<RefreshQueue> queue_;
  std::function<void()> stopGauges_;
};

template <class K, class V>
Result<std::unique_ptr<Cache<K, V>>> New(Config config) {
  return SwrCache<K, V>::Make(std::move(config));
}

}  // namespace velto::cache
