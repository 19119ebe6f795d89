// Store: the bounded, concurrent key-value store under the stale-while-revalidate cache.
//
//   Store<std::string, int> store({.capacity = 1000, .ttl = std::chrono::minutes(10)},
//       [](const std::string& key, const int& value, DeletionCause cause) { ... });
//   store.Set("a", 1);
//   std::optional<int> v = store.Get("a");
//
// Bounded by entry count (every entry costs 1), with one fixed time to live counted from the
// write, measured on the steady clock of the process. When a shard is full an entry is
// evicted by second chance ("Size"): entries leave in write order, except that one read since
// the last pass buys another round, which approximates least-recently-used without writing
// on every read; an entry past its time to live is dropped when a
// read meets it or when a write to its shard sweeps the oldest writes ("Expired"); a write
// over a key reports the old entry as "Replaced", a delete as "Explicit"; `Clear` reports
// nothing. The deletion callback runs outside the shard's lock, on whichever thread caused
// the deletion.
//
// Thread-safe. Large stores are split into shards by key hash, each under its own lock, so
// writers of distinct keys rarely meet; small stores use one shard so that the capacity is
// exact. Reads take a shard's lock shared (ShardLock): a hit writes no memory that another
// thread's read writes, so readers scale with the cores.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/cache/shard_lock.h"

namespace velto::cache {

enum class DeletionCause { kExplicit, kReplaced, kSize, kExpired };

// "Explicit", "Replaced", "Size" or "Expired": the reason label of the deletion metric.
const char* DeletionCauseName(DeletionCause cause);

struct StoreConfig {
  int64_t capacity = 0;
  std::chrono::nanoseconds ttl{0};
};

struct StoreStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t sets = 0;
  uint64_t evictions = 0;
  uint64_t expirations = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class Store {
 public:
  using OnDelete = std::function<void(const K&, const V&, DeletionCause)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Fails with "capacity should be positive" or "ttl should be positive".
  static Result<std::unique_ptr<Store>> New(StoreConfig config, OnDelete onDelete,
                                            Clock clock = &CoarseNow) {
    if (config.capacity <= 0) return errors::New("capacity should be positive");
    if (config.ttl <= std::chrono::nanoseconds::zero())
      return errors::New("ttl should be positive");
    return std::unique_ptr<Store>(new Store(config, std::move(onDelete), std::move(clock)));
  }

  std::optional<V> Get(const K& key) {
    Shard& s = ShardFor(key);
    {
      SharedLock lock(s.lock);
      auto it = s.map.find(key);
      if (it == s.map.end()) {
        lock.slot().misses.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
      if (clock_() < it->second.expires) {
        // Set only when clear, so repeated hits of a hot key write nothing.
        if (!it->second.referenced.load(std::memory_order_relaxed)) {
          it->second.referenced.store(true, std::memory_order_relaxed);
        }
        lock.slot().hits.fetch_add(1, std::memory_order_relaxed);
        return it->second.value;
      }
      lock.slot().misses.fetch_add(1, std::memory_order_relaxed);
    }
    // Expired: drop it, unless a writer replaced it in between.
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      auto it = s.map.find(key);
      if (it != s.map.end() && clock_() >= it->second.expires) {
        pending.Add(it->first, std::move(it->second.value), DeletionCause::kExpired);
        s.Erase(it);
        ++s.stats.expirations;
      }
    }
    pending.Run(onDelete_);
    return std::nullopt;
  }

  void Set(const K& key, V value) {
    Shard& s = ShardFor(key);
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      auto now = clock_();
      SweepExpired(s, now, pending);
      ++s.stats.sets;
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        pending.Add(it->first, std::move(it->second.value), DeletionCause::kReplaced);
        s.Erase(it);
      } else if (static_cast<int64_t>(s.map.size()) >= shardCapacity_) {
        auto victim = s.map.find(s.Victim()->first);
        pending.Add(victim->first, std::move(victim->second.value), DeletionCause::kSize);
        s.Erase(victim);
        ++s.stats.evictions;
      }
      s.Insert(key, std::move(value), now + ttl_);
    }
    pending.Run(onDelete_);
  }

  // Deletes the key; true when it was present (reported as "Explicit").
  bool Delete(const K& key) {
    Shard& s = ShardFor(key);
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      auto it = s.map.find(key);
      if (it == s.map.end()) return false;
      pending.Add(it->first, std::move(it->second.value), DeletionCause::kExplicit);
      s.Erase(it);
    }
    pending.Run(onDelete_);
    return true;
  }

  // Deletes everything without reporting.
  void Clear() {
    for (auto& s : shards_) {
      ExclusiveLock lock(s->lock);
      s->map.clear();
      s->chance = List{};
      s->writes = List{};
    }
  }

  // Calls fn(key, value) for every live, unexpired entry. The callback runs under a shard's
  // lock: it must not call back into the store.
  template <class Fn>
  void Range(Fn&& fn) const {
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      auto now = clock_();
      for (const auto& [key, entry] : s->map) {
        if (now < entry.expires) fn(key, entry.value);
      }
    }
  }

  int64_t Size() const {
    int64_t n = 0;
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      n += static_cast<int64_t>(s->map.size());
    }
    return n;
  }

  int64_t Capacity() const { return capacity_; }

  StoreStats Stats() const {
    StoreStats total;
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      total.hits += s->lock.Hits();
      total.misses += s->lock.Misses();
      total.sets += s->stats.sets;
      total.evictions += s->stats.evictions;
      total.expirations += s->stats.expirations;
    }
    return total;
  }

 private:
  // Stores of at least this many entries are split into kShards shards.
  static constexpr int64_t kShardingThreshold = 4096;
  static constexpr size_t kShards = 64;
  // A write looks at no more than this many of its shard's oldest writes for expiry, so a
  // write stays O(1) while dead entries still leave without being read.
  static constexpr int kSweepPerWrite = 4;

  using TimePoint = std::chrono::steady_clock::time_point;

  // The monotonic clock at the kernel's tick resolution (a few milliseconds): plenty for a
  // time to live of seconds to minutes, and several times cheaper to read on every access.
  static TimePoint CoarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

  struct Entry;
  // Hashing that cannot throw: the map then keeps no copy of each key's hash in its nodes
  // (eight bytes an entry, in a store of up to a million keys) and recomputes it on rehash.
  struct NodeHash {
    size_t operator()(const K& key) const noexcept { return Hash{}(key); }
  };
  using Map = std::unordered_map<K, Entry, NodeHash>;
  using Item = typename Map::value_type;

  // An entry's place in one of its shard's two orders. The orders link the map's own nodes,
  // which never move, so an entry costs no list node of its own.
  struct Links {
    Item* prev = nullptr;
    Item* next = nullptr;
  };

  struct Entry {
    V value{};
    TimePoint expires{};
    std::atomic<bool> referenced{false};  // read since the last eviction pass
    Links chance;                         // eviction order, next victim first
    Links write;                          // write order, oldest first
  };

  // A doubly linked order of items through one of their Links.
  struct List {
    Item* head = nullptr;
    Item* tail = nullptr;

    template <Links Entry::*L>
    void PushBack(Item* item) {
      Links& l = item->second.*L;
      l.prev = tail;
      l.next = nullptr;
      if (tail != nullptr) {
        (tail->second.*L).next = item;
      } else {
        head = item;
      }
      tail = item;
    }
    template <Links Entry::*L>
    void Unlink(Item* item) {
      Links& l = item->second.*L;
      if (l.prev != nullptr) {
        (l.prev->second.*L).next = l.next;
      } else {
        head = l.next;
      }
      if (l.next != nullptr) {
        (l.next->second.*L).prev = l.prev;
      } else {
        tail = l.prev;
      }
      l = Links{};
    }
  };

  struct Shard {
    mutable ShardLock lock;
    Map map;           // guarded by lock
    List chance;       // guarded by lock; links items inside map
    List writes;       // guarded by lock
    StoreStats stats;  // guarded by lock (writers only; reads count in the lock's slots)

    void Insert(const K& key, V value, TimePoint expires) {
      auto [it, inserted] = map.try_emplace(key);
      Entry& e = it->second;
      e.value = std::move(value);
      e.expires = expires;
      e.referenced.store(false, std::memory_order_relaxed);
      Item* item = &*it;
      chance.template PushBack<&Entry::chance>(item);
      writes.template PushBack<&Entry::write>(item);
    }
    void Erase(typename Map::iterator it) {
      Item* item = &*it;
      chance.template Unlink<&Entry::chance>(item);
      writes.template Unlink<&Entry::write>(item);
      map.erase(it);
    }
    // The entry to evict: the first in line that was not read since it was last passed over.
    Item* Victim() {
      for (;;) {
        Item* item = chance.head;
        if (!item->second.referenced.load(std::memory_order_relaxed)) return item;
        item->second.referenced.store(false, std::memory_order_relaxed);
        chance.template Unlink<&Entry::chance>(item);
        chance.template PushBack<&Entry::chance>(item);
      }
    }
  };

  // Deletions collected under a lock and reported after it is released.
  class Pending {
   public:
    void Add(const K& key, V value, DeletionCause cause) {
      items_.push_back(Item{key, std::move(value), cause});
    }
    void Run(const OnDelete& fn) {
      if (!fn) return;
      for (const auto& i : items_) fn(i.key, i.value, i.cause);
    }

   private:
    struct Item {
      K key;
      V value;
      DeletionCause cause;
    };
    std::vector<Item> items_;
  };

  Store(StoreConfig config, OnDelete onDelete, Clock clock)
      : capacity_(config.capacity),
        ttl_(std::chrono::duration_cast<TimePoint::duration>(config.ttl)),
        onDelete_(std::move(onDelete)),
        clock_(std::move(clock)) {
    size_t n = capacity_ >= kShardingThreshold ? kShards : 1;
    shardCapacity_ = (capacity_ + static_cast<int64_t>(n) - 1) / static_cast<int64_t>(n);
    shards_.reserve(n);
    for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
  }

  Shard& ShardFor(const K& key) {
    if (shards_.size() == 1) return *shards_[0];
    // Mix the hash so that weak hashes of similar keys still spread over shards.
    uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return *shards_[(h >> 58) % shards_.size()];
  }

  void SweepExpired(Shard& s, TimePoint now, Pending& pending) {
    for (int i = 0; i < kSweepPerWrite && s.writes.head != nullptr; ++i) {
      auto it = s.map.find(s.writes.head->first);
      if (now < it->second.expires) break;
      pending.Add(it->first, std::move(it->second.value), DeletionCause::kExpired);
      s.Erase(it);
      ++s.stats.expirations;
    }
  }

  int64_t capacity_;
  int64_t shardCapacity_ = 0;
  TimePoint::duration ttl_;
  OnDelete onDelete_;
  Clock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace velto::cache
