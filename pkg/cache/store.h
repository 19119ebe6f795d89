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
// Negative entries (`SetNegative`: the origin has nothing for the key) live within the same
// capacity but in a share of their own, `negativeCapacity`, with an eviction order of their
// own. They never push out a value entry: a full shard makes room for a negative entry by
// evicting another negative one, or, holding none, drops the new one (reported as "Size").
// A value entry written to a full shard evicts a negative entry first, while there is one.
// So a flood of keys the origin lacks churns through its share and leaves the values alone.
//
// An entry is one allocation: the value, its place in the shard's hash chain and in its two
// orders, and the key (a text key's characters follow the entry, so they cost no block of
// their own); a shard's table keeps one or two bucket pointers for each entry.
//
// Thread-safe. Large stores are split into shards by key hash, each under its own lock, so
// writers of distinct keys rarely meet; small stores use one shard so that the capacity is
// exact. Reads take a shard's lock shared (ShardLock): a hit writes no memory that another
// thread's read writes, so readers scale with the cores.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/panic.h"
#include "pkg/base/result.h"
#include "pkg/cache/shard_lock.h"

namespace velto::cache {

enum class DeletionCause { kExplicit, kReplaced, kSize, kExpired };

// "Explicit", "Replaced", "Size" or "Expired": the reason label of the deletion metric.
const char* DeletionCauseName(DeletionCause cause);

struct StoreConfig {
  int64_t capacity = 0;
  std::chrono::nanoseconds ttl{0};
  // The most negative entries kept, within `capacity`; 0 or more than `capacity`: `capacity`.
  int64_t negativeCapacity = 0;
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
  // Text keys keep their characters in their entry's own allocation, after the entry: a key
  // costs no block of its own, and a lookup by a std::string builds no other string.
  static constexpr bool kTextKey = std::is_same_v<K, std::string>;
  using KeyView = std::conditional_t<kTextKey, std::string_view, const K&>;
  // The same function of the key's text as std::hash<std::string>, without a std::string.
  using KeyHash = std::conditional_t<kTextKey && std::is_same_v<Hash, std::hash<std::string>>,
                                     std::hash<std::string_view>, Hash>;
  static_assert(std::is_invocable_r_v<size_t, const KeyHash&, KeyView>,
                "the hash of text keys takes a std::string_view");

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
    const size_t hash = HashOf(key);
    Shard& s = ShardFor(hash);
    {
      SharedLock lock(s.lock);
      Node* n = s.table.Find(key, hash);
      if (n == nullptr) {
        lock.slot().misses.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
      if (clock_() < n->expires) {
        // Set only when clear, so repeated hits of a hot key write nothing.
        if (!n->referenced.load(std::memory_order_relaxed)) {
          n->referenced.store(true, std::memory_order_relaxed);
        }
        lock.slot().hits.fetch_add(1, std::memory_order_relaxed);
        return n->value;
      }
      lock.slot().misses.fetch_add(1, std::memory_order_relaxed);
    }
    // Expired: drop it, unless a writer replaced it in between.
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      Node* n = s.table.Find(key, hash);
      if (n != nullptr && clock_() >= n->expires) {
        pending.Add(n, DeletionCause::kExpired);
        s.Erase(n);
        ++s.stats.expirations;
      }
    }
    pending.Run(onDelete_);
    return std::nullopt;
  }

  // Writes a value entry (see the class comment for what it may evict).
  void Set(const K& key, V value) { Write(key, std::move(value), false); }

  // Writes a negative entry: kept within the negative share, never at a value entry's cost.
  void SetNegative(const K& key, V value) { Write(key, std::move(value), true); }

  // Deletes the key; true when it was present (reported as "Explicit").
  bool Delete(const K& key) {
    const size_t hash = HashOf(key);
    Shard& s = ShardFor(hash);
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      Node* n = s.table.Find(key, hash);
      if (n == nullptr) return false;
      pending.Add(n, DeletionCause::kExplicit);
      s.Erase(n);
    }
    pending.Run(onDelete_);
    return true;
  }

  // Deletes everything without reporting.
  void Clear() {
    for (auto& s : shards_) {
      ExclusiveLock lock(s->lock);
      s->Clear();
    }
  }

  // Calls fn(key, value) for every live, unexpired entry, oldest write first in each shard.
  // The callback runs under a shard's lock: it must not call back into the store.
  template <class Fn>
  void Range(Fn&& fn) const {
    [[maybe_unused]] std::string text;  // a text key handed out, reused from entry to entry
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      auto now = clock_();
      for (const Node* n = s->writes.head; n != nullptr; n = n->write.next) {
        if (!(now < n->expires)) continue;
        if constexpr (kTextKey) {
          text.assign(n->Key());
          fn(std::as_const(text), n->value);
        } else {
          fn(n->Key(), n->value);
        }
      }
    }
  }

  int64_t Size() const {
    int64_t n = 0;
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      n += static_cast<int64_t>(s->table.Size());
    }
    return n;
  }

  int64_t Capacity() const { return capacity_; }

  // The negative entries held (expired ones not yet dropped included), and their share.
  int64_t NegativeSize() const {
    int64_t n = 0;
    for (const auto& s : shards_) {
      SharedLock lock(s->lock);
      n += s->negatives;
    }
    return n;
  }
  int64_t NegativeCapacity() const { return negativeCapacity_; }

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
  // Stores of at least this many entries are split into kShards shards, chosen by the top
  // kShardBits bits of a key's mixed hash.
  static constexpr int64_t kShardingThreshold = 4096;
  static constexpr int kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  // A write looks at no more than this many of its shard's oldest writes for expiry, so a
  // write stays O(1) while dead entries still leave without being read.
  static constexpr int kSweepPerWrite = 4;
  // A shard's table starts with 2^kInitialBucketBits buckets.
  static constexpr int kInitialBucketBits = 3;

  using TimePoint = std::chrono::steady_clock::time_point;

  // The monotonic clock at the kernel's tick resolution (a few milliseconds): plenty for a
  // time to live of seconds to minutes, and several times cheaper to read on every access.
  static TimePoint CoarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

  // Hashing cannot throw: a table being rebuilt must not stop halfway.
  static size_t HashOf(KeyView key) noexcept { return KeyHash{}(key); }
  // Mixed so that weak hashes of similar keys still spread over shards and buckets.
  static uint64_t Mix(size_t hash) { return static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL; }

  struct Node;

  // An entry's place in one of its shard's two orders.
  struct Links {
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  // What a node holds of its key: the key itself, or the length of a text key whose
  // characters follow the node.
  struct TextKeyHead {
    uint32_t size = 0;
  };
  using KeyHead = std::conditional_t<kTextKey, TextKeyHead, K>;

  // An entry: one allocation holding the value, the entry's place in the bucket chain and in
  // both orders, and its key. Nodes never move while they are stored.
  struct Node {
    Node(KeyHead head, V v) : keyHead(std::move(head)), value(std::move(v)) {}

    KeyView Key() const {
      if constexpr (kTextKey) {
        return std::string_view(reinterpret_cast<const char*>(this + 1), keyHead.size);
      } else {
        return keyHead;
      }
    }

    Node* next = nullptr;  // in its bucket's chain
    Links chance;          // eviction order of its kind, next victim first
    Links write;           // write order, oldest first
    TimePoint expires{};
    std::atomic<bool> referenced{false};  // read since the last eviction pass
    bool negative = false;                // in the negative share
    KeyHead keyHead;
    V value;
  };
  static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  struct FreeNode {
    void operator()(Node* n) const {
      n->~Node();
      ::operator delete(n);
    }
  };
  using NodePtr = std::unique_ptr<Node, FreeNode>;

  static NodePtr NewNode(const K& key, V value) {
    size_t extra = 0;
    if constexpr (kTextKey) {
      if (key.size() > std::numeric_limits<uint32_t>::max()) {
        Panic("cache key of " + std::to_string(key.size()) + " bytes");
      }
      extra = key.size();
    }
    void* memory = ::operator new(sizeof(Node) + extra);
    Node* n;
    try {
      if constexpr (kTextKey) {
        n = new (memory) Node(TextKeyHead{static_cast<uint32_t>(key.size())}, std::move(value));
        if (!key.empty()) std::memcpy(reinterpret_cast<char*>(n + 1), key.data(), key.size());
      } else {
        n = new (memory) Node(key, std::move(value));
      }
    } catch (...) {
      ::operator delete(memory);
      throw;
    }
    return NodePtr(n);
  }

  // A shard's hash table: chains of nodes in a power-of-two array of buckets, doubled when
  // the nodes outnumber the buckets. A node's hash is not kept (eight bytes an entry, in a
  // store of up to a million keys): a rebuild computes it again from the key.
  class Table {
   public:
    Table() : buckets_(size_t{1} << kInitialBucketBits), bits_(kInitialBucketBits) {}

    Node* Find(KeyView key, size_t hash) const {
      for (Node* n = buckets_[Index(hash)]; n != nullptr; n = n->next) {
        if (n->Key() == key) return n;
      }
      return nullptr;
    }
    void Add(Node* n, size_t hash) {
      if (size_ >= buckets_.size()) Grow();
      Node*& head = buckets_[Index(hash)];
      n->next = head;
      head = n;
      ++size_;
    }
    void Remove(Node* n) {
      Node** p = &buckets_[Index(HashOf(n->Key()))];
      while (*p != n) p = &(*p)->next;
      *p = n->next;
      n->next = nullptr;
      --size_;
    }
    // Forgets every node; their owner frees them.
    void Reset() {
      std::fill(buckets_.begin(), buckets_.end(), nullptr);
      size_ = 0;
    }
    size_t Size() const { return size_; }

   private:
    // The bits below the shard's: within a shard those are the same for every key.
    size_t Index(size_t hash) const {
      return static_cast<size_t>((Mix(hash) << kShardBits) >> (64 - bits_));
    }
    void Grow() {
      if (bits_ >= 64 - kShardBits) return;
      std::vector<Node*> old(size_t{1} << (bits_ + 1), nullptr);
      old.swap(buckets_);
      ++bits_;
      for (Node* chain : old) {
        while (chain != nullptr) {
          Node* n = chain;
          chain = n->next;
          Node*& head = buckets_[Index(HashOf(n->Key()))];
          n->next = head;
          head = n;
        }
      }
    }

    std::vector<Node*> buckets_;
    int bits_;
    size_t size_ = 0;
  };

  // A doubly linked order of nodes through one of their Links.
  struct List {
    Node* head = nullptr;
    Node* tail = nullptr;

    template <Links Node::*L>
    void PushBack(Node* n) {
      Links& l = n->*L;
      l.prev = tail;
      l.next = nullptr;
      if (tail != nullptr) {
        (tail->*L).next = n;
      } else {
        head = n;
      }
      tail = n;
    }
    template <Links Node::*L>
    void Unlink(Node* n) {
      Links& l = n->*L;
      if (l.prev != nullptr) {
        (l.prev->*L).next = l.next;
      } else {
        head = l.next;
      }
      if (l.next != nullptr) {
        (l.next->*L).prev = l.prev;
      } else {
        tail = l.prev;
      }
      l = Links{};
    }
  };

  struct Shard {
    mutable ShardLock lock;
    Table table;            // guarded by lock; owns no node
    List chance;            // guarded by lock; value entries
    List negativeChance;    // guarded by lock; negative entries
    int64_t negatives = 0;  // guarded by lock; the nodes in negativeChance
    List writes;            // guarded by lock; holds every node, and owns them
    StoreStats stats;       // guarded by lock (writers only; reads count in the lock's slots)

    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() { Clear(); }

    List& ChanceOf(const Node* n) { return n->negative ? negativeChance : chance; }
    void Insert(NodePtr node, size_t hash) {
      Node* n = node.get();
      table.Add(n, hash);
      node.release();
      ChanceOf(n).template PushBack<&Node::chance>(n);
      writes.template PushBack<&Node::write>(n);
      if (n->negative) ++negatives;
    }
    void Erase(Node* n) {
      ChanceOf(n).template Unlink<&Node::chance>(n);
      if (n->negative) --negatives;
      writes.template Unlink<&Node::write>(n);
      table.Remove(n);
      FreeNode{}(n);
    }
    void Clear() {
      for (Node* n = writes.head; n != nullptr;) {
        Node* next = n->write.next;
        FreeNode{}(n);
        n = next;
      }
      table.Reset();
      chance = List{};
      negativeChance = List{};
      negatives = 0;
      writes = List{};
    }
    // The entry of `order` (not empty) to evict: the first in line that was not read since it
    // was last passed over.
    static Node* Victim(List& order) {
      for (;;) {
        Node* n = order.head;
        if (!n->referenced.load(std::memory_order_relaxed)) return n;
        n->referenced.store(false, std::memory_order_relaxed);
        order.template Unlink<&Node::chance>(n);
        order.template PushBack<&Node::chance>(n);
      }
    }
  };

  // Deletions collected under a lock and reported after it is released.
  class Pending {
   public:
    // Takes the node's value; the node is to be erased next.
    void Add(Node* n, DeletionCause cause) {
      items_.push_back(Item{K(n->Key()), std::move(n->value), cause});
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
        negativeCapacity_(config.negativeCapacity),
        ttl_(std::chrono::duration_cast<TimePoint::duration>(config.ttl)),
        onDelete_(std::move(onDelete)),
        clock_(std::move(clock)) {
    if (negativeCapacity_ <= 0 || negativeCapacity_ > capacity_) negativeCapacity_ = capacity_;
    size_t n = capacity_ >= kShardingThreshold ? kShards : 1;
    shardCapacity_ = (capacity_ + static_cast<int64_t>(n) - 1) / static_cast<int64_t>(n);
    shardNegativeCapacity_ =
        (negativeCapacity_ + static_cast<int64_t>(n) - 1) / static_cast<int64_t>(n);
    shards_.reserve(n);
    for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
  }

  Shard& ShardFor(size_t hash) {
    if (shards_.size() == 1) return *shards_[0];
    return *shards_[static_cast<size_t>(Mix(hash) >> (64 - kShardBits))];
  }

  void Write(const K& key, V value, bool negative) {
    const size_t hash = HashOf(key);
    Shard& s = ShardFor(hash);
    // Built before the lock: copying the key and the value holds up no reader.
    NodePtr node = NewNode(key, std::move(value));
    node->negative = negative;
    Pending pending;
    {
      ExclusiveLock lock(s.lock);
      auto now = clock_();
      SweepExpired(s, now, pending);
      ++s.stats.sets;
      if (Node* old = s.table.Find(key, hash); old != nullptr) {
        pending.Add(old, DeletionCause::kReplaced);
        s.Erase(old);
      }
      const bool full = static_cast<int64_t>(s.table.Size()) >= shardCapacity_;
      if (full || (negative && s.negatives >= shardNegativeCapacity_)) {
        // A negative entry gives way first; a value entry only to another value entry.
        Node* victim = s.negatives > 0 ? Shard::Victim(s.negativeChance)
                       : negative      ? nullptr
                                       : Shard::Victim(s.chance);
        ++s.stats.evictions;
        if (victim == nullptr) {
          pending.Add(node.get(), DeletionCause::kSize);
          node.reset();
        } else {
          pending.Add(victim, DeletionCause::kSize);
          s.Erase(victim);
        }
      }
      if (node) {
        node->expires = now + ttl_;
        s.Insert(std::move(node), hash);
      }
    }
    pending.Run(onDelete_);
  }

  void SweepExpired(Shard& s, TimePoint now, Pending& pending) {
    for (int i = 0; i < kSweepPerWrite && s.writes.head != nullptr; ++i) {
      Node* n = s.writes.head;
      if (now < n->expires) break;
      pending.Add(n, DeletionCause::kExpired);
      s.Erase(n);
      ++s.stats.expirations;
    }
  }

  int64_t capacity_;
  int64_t negativeCapacity_;
  int64_t shardCapacity_ = 0;
  int64_t shardNegativeCapacity_ = 0;
  TimePoint::duration ttl_;
  OnDelete onDelete_;
  Clock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace velto::cache
