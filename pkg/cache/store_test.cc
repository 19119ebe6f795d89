#include "pkg/cache/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velto::cache {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> deletions;  // key, cause
  Store<std::string, int>::OnDelete Fn() {
    return [this](const std::string& k, const int&, DeletionCause c) {
      std::lock_guard l(mu);
      deletions.emplace_back(k, DeletionCauseName(c));
    };
  }
};

struct FakeSteady {
  std::chrono::steady_clock::time_point now{};
  Store<std::string, int>::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(Store, RefusesBadSettings) {
  EXPECT_EQ((Store<std::string, int>::New({.capacity = 0, .ttl = 1s}, nullptr)).error().Text(),
            "capacity should be positive");
  EXPECT_EQ((Store<std::string, int>::New({.capacity = 1, .ttl = 0s}, nullptr)).error().Text(),
            "ttl should be positive");
}

TEST(Store, ReportsEveryDeletionCause) {
  Recorder rec;
  FakeSteady clock;
  auto store = *Store<std::string, int>::New({.capacity = 2, .ttl = 10s}, rec.Fn(), clock.Fn());
  store->Set("a", 1);
  store->Set("a", 2);  // Replaced
  store->Set("b", 1);
  ASSERT_TRUE(store->Get("a"));  // a is now the most recently used
  store->Set("c", 1);            // full: evicts b, the least recently used
  EXPECT_FALSE(store->Get("b"));
  EXPECT_TRUE(store->Delete("c"));
  EXPECT_FALSE(store->Delete("c"));
  clock.now += 11s;
  EXPECT_FALSE(store->Get("a"));  // Expired on read
  store->Set("d", 1);
  store->Clear();  // reports nothing
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "Replaced"}, {"b", "Size"}, {"c", "Explicit"}, {"a", "Expired"}};
  EXPECT_EQ(rec.deletions, want);
  EXPECT_EQ(store->Size(), 0);
  EXPECT_EQ(store->Capacity(), 2);
}

TEST(Store, WritesSweepExpiredEntriesWithoutReads) {
  Recorder rec;
  FakeSteady clock;
  auto store = *Store<std::string, int>::New({.capacity = 100, .ttl = 10s}, rec.Fn(), clock.Fn());
  store->Set("old1", 1);
  store->Set("old2", 1);
  clock.now += 11s;
  store->Set("new", 1);
  EXPECT_EQ(store->Size(), 1);
  EXPECT_EQ(rec.deletions.size(), 2u);
}

TEST(Store, AnEntryLivesUntilJustBeforeItsTtl) {
  // Read, listed and swept alike: alive a tick before the ttl, expired at it and after.
  const std::chrono::nanoseconds tick = std::chrono::steady_clock::duration(1);
  struct Row {
    std::chrono::nanoseconds age;
    bool alive;
  };
  for (const Row& r : {Row{10s - tick, true}, Row{10s, false}, Row{10s + tick, false}}) {
    SCOPED_TRACE(r.age.count());
    FakeSteady clock;
    auto store = *Store<std::string, int>::New({.capacity = 10, .ttl = 10s}, nullptr, clock.Fn());
    store->Set("read", 1);
    store->Set("listed", 2);
    store->Set("swept", 3);
    clock.now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(r.age);
    EXPECT_EQ(store->Get("read").has_value(), r.alive);
    int listed = 0;
    store->Range([&](const std::string& k, const int&) { listed += k == "listed"; });
    EXPECT_EQ(listed, r.alive ? 1 : 0);
    store->Set("writer", 4);  // a write sweeps what has expired
    EXPECT_EQ(store->Size(), r.alive ? 4 : 1);
  }
}

TEST(Store, RangeSkipsExpiredEntriesAndStatsCount) {
  FakeSteady clock;
  auto store = *Store<std::string, int>::New({.capacity = 10, .ttl = 10s}, nullptr, clock.Fn());
  store->Set("a", 1);
  clock.now += 5s;
  store->Set("b", 2);
  clock.now += 6s;
  std::map<std::string, int> seen;
  store->Range([&](const std::string& k, const int& v) { seen[k] = v; });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"b", 2}}));
  (void)store->Get("b");
  (void)store->Get("zzz");
  auto stats = store->Stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.sets, 2u);
}

TEST(Store, ShardedStoreStaysWithinCapacityUnderConcurrency) {
  std::atomic<int> evicted{0};
  auto store = *Store<std::string, int>::New({.capacity = 8192, .ttl = 1h},
                                             [&](const std::string&, const int&, DeletionCause c) {
                                               if (c == DeletionCause::kSize) evicted++;
                                             });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        store->Set(key, i);
        (void)store->Get(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store->Size(), 8192 + 64);  // shard capacities are rounded up
  EXPECT_EQ(store->Size() + evicted.load(), 40000);
}

TEST(Store, ReadersAndWritersOfTheSameKeysSeeWholeValues) {
  // Sharded (capacity above the threshold) and small enough that writers evict constantly.
  auto store = *Store<std::string, std::string>::New({.capacity = 4096, .ttl = 1h}, nullptr);
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % 6000);
        switch (i % 4) {
          case 0:
            store->Set(key, key + "|" + key);
            break;
          case 1:
            store->Delete(key);
            break;
          default:
            if (auto v = store->Get(key); v && *v != key + "|" + key) torn++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(store->Size(), 4096 + 64);
  auto stats = store->Stats();
  EXPECT_EQ(stats.hits + stats.misses, 8u * 10000u) << "every read counted once";
}

// Keys live in their entry's own allocation: every length, and bytes a C string would end
// at, must come back out exactly, through reads, ranges and deletion reports.
TEST(Store, KeysOfAnyLengthAndByteComeBackExactly) {
  const std::vector<std::string> keys = {
      "",
      "a",
      "a\0"s,
      "a\0b"s,
      "a\0c"s,
      "\0"s,
      std::string(44, 'k'),
      std::string(300, 'x'),
      std::string(70000, 'y') + "z",  // longer than 16 bits can count
  };
  Recorder rec;
  auto store = *Store<std::string, int>::New({.capacity = 100, .ttl = 10s}, rec.Fn());
  for (size_t i = 0; i < keys.size(); ++i) store->Set(keys[i], static_cast<int>(i));
  store->Set("", 100);  // replaces the empty key, which moves to the newest write
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(store->Get(keys[i]), static_cast<int>(i)) << "key " << i;
  }
  EXPECT_EQ(store->Get(""), 100);
  EXPECT_FALSE(store->Get("a\0d"s));
  EXPECT_FALSE(store->Get(std::string(44, 'k') + "k"));

  std::vector<std::pair<std::string, int>> ranged;
  store->Range([&](const std::string& k, const int& v) { ranged.emplace_back(k, v); });
  std::vector<std::pair<std::string, int>> want;  // oldest write first
  for (size_t i = 1; i < keys.size(); ++i) want.emplace_back(keys[i], static_cast<int>(i));
  want.emplace_back("", 100);
  EXPECT_EQ(ranged, want);

  for (auto it = keys.rbegin(); it != keys.rend(); ++it) EXPECT_TRUE(store->Delete(*it));
  std::vector<std::pair<std::string, std::string>> deletions = {{"", "Replaced"}};
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) deletions.emplace_back(*it, "Explicit");
  EXPECT_EQ(rec.deletions, deletions);
  EXPECT_EQ(store->Size(), 0);
}

// One shard whose table is rebuilt many times over while keys come and go: every key stays
// findable exactly while it is stored, and a cleared store starts over.
TEST(Store, TableKeepsEveryKeyThroughGrowthDeletesAndClear) {
  auto store = *Store<std::string, int>::New({.capacity = 4000, .ttl = 1h}, nullptr);
  std::set<std::string> present;
  for (int i = 0; i < 4000; ++i) {
    store->Set("key/" + std::to_string(i), i);
    present.insert("key/" + std::to_string(i));
    if (i % 3 == 2) {
      std::string gone = "key/" + std::to_string(i / 2);
      EXPECT_EQ(store->Delete(gone), present.erase(gone) == 1) << gone;
    }
  }
  EXPECT_EQ(store->Size(), static_cast<int64_t>(present.size()));
  for (int i = 0; i < 4000; ++i) {
    std::string key = "key/" + std::to_string(i);
    auto v = store->Get(key);
    EXPECT_EQ(v.has_value(), present.count(key) == 1) << key;
    if (v) {
      EXPECT_EQ(*v, i);
    }
  }
  int ranged = 0;
  store->Range([&](const std::string& k, const int&) { ranged += present.count(k); });
  EXPECT_EQ(ranged, static_cast<int>(present.size()));

  store->Clear();
  EXPECT_EQ(store->Size(), 0);
  EXPECT_FALSE(store->Get("key/3999"));
  store->Set("key/3999", 1);
  EXPECT_EQ(store->Get("key/3999"), 1);
  EXPECT_EQ(store->Size(), 1);
}

// Keys that are not text sit inside their entry. An identity hash of keys that differ only
// in their high bits still spreads over shards and buckets, and full shards still evict.
TEST(Store, KeysThatAreNotText) {
  std::vector<std::pair<uint64_t, DeletionCause>> deleted;
  std::mutex mu;
  auto store = *Store<uint64_t, std::string>::New(
      {.capacity = 8192, .ttl = 1h}, [&](const uint64_t& k, const std::string& v, DeletionCause c) {
        std::lock_guard l(mu);
        EXPECT_EQ(v, std::to_string(k));
        deleted.emplace_back(k, c);
      });
  constexpr uint64_t kKeys = 10000;
  for (uint64_t i = 0; i < kKeys; ++i) store->Set(i << 40, std::to_string(i << 40));
  EXPECT_LE(store->Size(), 8192 + 64);
  EXPECT_GT(store->Size(), 7000) << "keys crowd a few shards";
  EXPECT_EQ(static_cast<uint64_t>(store->Size()) + deleted.size(), kKeys);
  std::set<uint64_t> evicted;
  for (const auto& [k, c] : deleted) {
    EXPECT_EQ(c, DeletionCause::kSize);
    evicted.insert(k);
  }
  for (uint64_t i = 0; i < kKeys; ++i) {
    EXPECT_EQ(store->Get(i << 40).has_value(), evicted.count(i << 40) == 0) << i;
  }
  EXPECT_TRUE(store->Delete(uint64_t{kKeys - 1} << 40));
  EXPECT_EQ(deleted.back(), std::make_pair(uint64_t{kKeys - 1} << 40, DeletionCause::kExplicit));
}

}  // namespace
}  // namespace velto::cache

namespace velto::cache {
namespace {

using namespace std::chrono_literals;

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }

// A flood of negative entries, in a single shard and in a sharded store, evicts no value: the
// negatives churn through their own share, and the store stays within both bounds.
TEST(StoreNegativeShare, AFloodOfNegativesNeverEvictsAValue) {
  struct Case {
    const char* name;
    int64_t capacity, negativeCapacity;
    int values, flood;
  };
  const Case cases[] = {
      {"one shard, half full of values", 100, 10, 50, 10000},
      {"one shard, full of values", 100, 10, 100, 1000},
      {"sharded", 20000, 2000, 15000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> valuesLost{0};
    auto store = *Store<std::string, int>::New(
        {.capacity = c.capacity, .ttl = 1h, .negativeCapacity = c.negativeCapacity},
        [&](const std::string& k, const int&, DeletionCause) {
          if (k[0] == 'v') ++valuesLost;
        });
    for (int i = 0; i < c.values; ++i) store->Set(Name("v", i), i);
    for (int i = 0; i < c.flood; ++i) store->SetNegative(Name("n", i), -1);
    EXPECT_EQ(valuesLost.load(), 0);
    for (int i = 0; i < c.values; ++i) ASSERT_EQ(store->Get(Name("v", i)), i) << i;
    EXPECT_LE(store->Size(), c.capacity);
    // Each of the 64 shards rounds its part of the share up.
    EXPECT_LE(store->NegativeSize(), c.negativeCapacity + 64);
    EXPECT_EQ(store->NegativeCapacity(), c.negativeCapacity);
    if (c.values < c.capacity) {
      EXPECT_GT(store->NegativeSize(), 0) << "room for negatives was left unused";
      EXPECT_TRUE(store->Get(Name("n", c.flood - 1))) << "the newest negative is kept";
    } else {
      EXPECT_EQ(store->NegativeSize(), 0);
    }
  }
}

// Negative entries are evicted among themselves by second chance (a read buys another
// round), and a value written to a full store evicts negatives before any value.
TEST(StoreNegativeShare, OrderOfEvictions) {
  Recorder rec;
  FakeSteady clock;
  auto store = *Store<std::string, int>::New({.capacity = 5, .ttl = 1h, .negativeCapacity = 3},
                                             rec.Fn(), clock.Fn());
  store->Set("v1", 1);
  store->Set("v2", 2);
  store->SetNegative("n1", 0);
  store->SetNegative("n2", 0);
  store->SetNegative("n3", 0);
  ASSERT_TRUE(store->Get("n1"));
  store->SetNegative("n4", 0);  // the share is full: n2, not the read n1
  store->Set("v3", 3);          // the store is full: a negative gives way (n3)
  store->Set("v4", 4);          // and the next one (n1, its second chance spent)
  store->Set("v5", 5);          // the last negative (n4)
  store->Set("v6", 6);          // no negative left: the oldest value (v1)
  store->SetNegative("n5", 0);  // full of values: the new negative is dropped
  store->SetNegative("v2", 0);  // a value the origin lost becomes a negative in its place
  store->Set("n6", 6);
  std::vector<std::pair<std::string, std::string>> want = {
      {"n2", "Size"}, {"n3", "Size"}, {"n1", "Size"},     {"n4", "Size"},
      {"v1", "Size"}, {"n5", "Size"}, {"v2", "Replaced"}, {"v2", "Size"}};
  EXPECT_EQ(rec.deletions, want);
  EXPECT_EQ(store->NegativeSize(), 0);
  EXPECT_EQ(store->Size(), 5);
  for (const char* k : {"v3", "v4", "v5", "v6", "n6"}) EXPECT_TRUE(store->Get(k)) << k;
  EXPECT_EQ(store->Stats().evictions, 7u);
}

}  // namespace
}  // namespace velto::cache
