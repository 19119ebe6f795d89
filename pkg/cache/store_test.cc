#include "pkg/cache/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velto::cache {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace velto::cache
