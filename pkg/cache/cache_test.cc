/*
 * Drives the cache through Fixture, whose entries turn stale 10 s after a write and expire after
 * 10 min. A test writes entries, moves the test clock with Tick and reads again, so age never
 * depends on real time. Refreshes of stale entries run on background workers: a test waits for
 * them before it checks what they wrote or counted, and its loaders count calls in atomics because
 * they run on other threads. Latches hold a loader in place where the order of two refreshes
 * matters. The dump tests restore into further fixtures, and the last one calls the time parser
 * directly.
 */
#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "pkg/cache/cachetest/cachetest.h"

namespace velto::cache {
namespace {

using namespace std::chrono_literals;
using cachetest::Fixture;
using cachetest::NoRows;

// Turns a loader's outcome into what the cache writes: the value on success, a null entry when the
// origin has no row, and nothing on another failure, so that an outage is not remembered as an
// absent key.
Op FindFirstOp(const Error& err) {
  if (!err) return Op::kWriteValue;
  if (errors::Is(err, NoRows())) return Op::kWriteNull;
  return Op::kNoop;
}

// Each case spoils one setting and keeps the rest usable, so the text that comes back belongs to
// that setting.
TEST(CacheNew, RefusesBadConfig) {
  auto noClock = New<std::string, std::string>({.Fresh = 1s, .Stale = 2s, .MaxSize = 1});
  // Stops the test here if a cache was made, since the next line reads the error of the result.
  ASSERT_FALSE(noClock.ok());
  EXPECT_EQ(noClock.error().Text(), "invalid cache config: clock is required");
  clock::TestClock clk;
  auto zeroSize =
      New<std::string, std::string>({.Fresh = 1s, .Stale = 2s, .MaxSize = 0, .Clock = &clk});
  EXPECT_EQ(zeroSize.error().Text(), "capacity should be positive");
  // Fresh is longer than Stale here as well, yet the zero Stale is what the expected text reports.
  auto zeroStale =
      New<std::string, std::string>({.Fresh = 1s, .Stale = 0s, .MaxSize = 1, .Clock = &clk});
  EXPECT_EQ(zeroStale.error().Text(), "ttl should be positive");
}

// Follows one entry through its three ages: served from the cache, served while a refresh runs,
// and loaded anew before the answer.
TEST(CacheSWR, FreshStaleAndExpiredWindows) {
  Fixture f;
  f.cache->Set(f.ctx, "k", "v1");
  std::atomic<int> calls{0};
  // The latch takes a single count_down, so this loader may run only once; the expired read
  // further down passes a loader of its own.
  std::latch refreshed(1);
  auto loader = [&](const Context&) -> Result<std::string> {
    calls++;
    refreshed.count_down();
    return std::string("v2");
  };

  auto r = f.cache->SWR(f.ctx, "k", loader, FindFirstOp);
  EXPECT_EQ(r.value, "v1");
  EXPECT_EQ(r.hit, CacheHit::kHit);
  EXPECT_EQ(calls.load(), 0) << "a fresh entry never asks the origin";

  f.clock.Tick(11s);
  r = f.cache->SWR(f.ctx, "k", loader, FindFirstOp);
  EXPECT_EQ(r.value, "v1") << "a stale entry is served at once";
  // The latch only shows that the loader has begun. The new value is written after it returns, so
  // the test also waits for the workers before it reads v2.
  refreshed.wait();
  f.WaitForRefreshes();
  EXPECT_EQ(f.cache->Get(f.ctx, "k").value, "v2") << "and refreshed in the background";

  // The refresh wrote v2 at 11 s and so restarted both windows; 11 min more takes that entry past
  // its 10 min limit.
  f.clock.Tick(11min);
  r = f.cache->SWR(
      f.ctx, "k", [](const Context&) -> Result<std::string> { return std::string("v3"); },
      FindFirstOp);
  EXPECT_EQ(r.value, "v3") << "an expired entry is loaded synchronously";
  // A value loaded and written during the call is reported as a hit, not as a miss.
  EXPECT_EQ(r.hit, CacheHit::kHit);
}

// Pins both limits as exclusive: an entry aged exactly 10 s is no longer fresh, and one aged
// exactly 10 min is no longer served.
TEST(CacheSWR, BoundariesAreExact) {
  Fixture f;
  f.cache->Set(f.ctx, "k", "v");
  f.clock.Tick(10s);  // exactly at Fresh: stale
  std::atomic<int> calls{0};
  auto loader = [&](const Context&) -> Result<std::string> {
    calls++;
    return std::string("new");
  };
  EXPECT_EQ(f.cache->SWR(f.ctx, "k", loader, FindFirstOp).value, "v");
  f.WaitForRefreshes();
  EXPECT_EQ(calls.load(), 1);
  // Writing again restarts both windows at the current time, so the next tick lands exactly on the
  // Stale limit.
  f.cache->Set(f.ctx, "k", "v");
  f.clock.Tick(10min);  // exactly at Stale: expired
  EXPECT_EQ(f.cache->SWR(f.ctx, "k", loader, FindFirstOp).value, "new");
  // One call came from the background refresh and one from the expired read, which had to load
  // before it could answer.
  EXPECT_EQ(calls.load(), 2);
}

// The read that discovers the absence reports a miss together with the origin's error. The next
// read is answered by the null entry: no error, an empty value and no second load.
TEST(CacheSWR, NoRowsBecomesANullEntry) {
  Fixture f;
  std::atomic<int> calls{0};
  auto missing = [&](const Context&) -> Result<std::string> {
    calls++;
    return NoRows();
  };
  auto r = f.cache->SWR(f.ctx, "gone", missing, FindFirstOp);
  EXPECT_EQ(r.hit, CacheHit::kMiss);
  EXPECT_TRUE(errors::Is(r.err, NoRows()));
  r = f.cache->SWR(f.ctx, "gone", missing, FindFirstOp);
  EXPECT_EQ(r.hit, CacheHit::kNull);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
  // Still one call after two reads, which shows that the second answer came from the cache.
  EXPECT_EQ(calls.load(), 1);
}

// FindFirstOp answers kNoop for this error, so no entry is left behind and the second read asks
// the origin again.
TEST(CacheSWR, OtherFailuresWriteNothing) {
  Fixture f;
  Error boom = errors::New("database down");
  std::atomic<int> calls{0};
  auto failing = [&](const Context&) -> Result<std::string> {
    calls++;
    return boom;
  };
  auto r = f.cache->SWR(f.ctx, "k", failing, FindFirstOp);
  EXPECT_EQ(r.hit, CacheHit::kMiss);
  EXPECT_EQ(r.err, boom);
  (void)f.cache->SWR(f.ctx, "k", failing, FindFirstOp);
  EXPECT_EQ(calls.load(), 2);
}

// The load succeeds but the callback forbids the write. SWR then hands back the value marked
// kNull, while SWRWithFallback marks the same situation kMiss; callers that branch on the hit kind
// must know the difference.
TEST(CacheSWR, NoopAnswersDifferBetweenSwrAndFallback) {
  Fixture f;
  auto noop = [](const Error&) { return Op::kNoop; };
  auto r = f.cache->SWR(
      f.ctx, "k", [](const Context&) -> Result<std::string> { return std::string("v"); }, noop);
  EXPECT_EQ(r.hit, CacheHit::kNull);
  EXPECT_EQ(r.value, "v");
  auto fb = f.cache->SWRWithFallback(
      f.ctx, {"a"},
      [](const Context&) -> Result<std::pair<std::string, std::string>> {
        return std::make_pair(std::string("v"), std::string("canon"));
      },
      noop);
  EXPECT_EQ(fb.hit, CacheHit::kMiss);
  // Neither the key asked for nor the canonical key named by the loader may have been written.
  EXPECT_EQ(f.cache->Get(f.ctx, "k").hit, CacheHit::kMiss);
  EXPECT_EQ(f.cache->Get(f.ctx, "canon").hit, CacheHit::kMiss);
}

// A hundred stale reads may queue many refresh tasks, but a task that finds its key already being
// refreshed ends without loading.
TEST(CacheSWR, ManyStaleReadsRunOneRefreshAtATime) {
  Fixture f;
  f.cache->Set(f.ctx, "k", "old");
  f.clock.Tick(11s);
  std::atomic<int> calls{0};
  // Keeps the first refresh inside the loader, so the key stays in flight while the other tasks
  // come and go.
  std::latch release(1);
  auto slow = [&](const Context&) -> Result<std::string> {
    calls++;
    release.wait();
    return std::string("new");
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 100; ++i) {
    readers.emplace_back(
        [&] { EXPECT_EQ(f.cache->SWR(f.ctx, "k", slow, FindFirstOp).value, "old"); });
  }
  // The readers can be joined while the loader is still blocked, because a stale read does not
  // wait for its refresh.
  for (auto& t : readers) t.join();
  // Every other task has met the running refresh before it is let go.
  f.WaitForPendingAtMost(1);
  // Letting go earlier could leave a task in the queue that starts after the refresh has ended and
  // loads a second time, as the next test shows.
  release.count_down();
  f.WaitForRefreshes();
  EXPECT_EQ(calls.load(), 1) << "one refresh while the others find the key in flight";
  // The metric counts loads that ran, not tasks queued, so a hundred reads add one.
  EXPECT_EQ(f.Counter("velto_cache_revalidations_total", {{"resource", f.resource}}), 1);
}

// Refreshes of a key are merged only while one is running. A task that is still queued when the
// running one ends does its own load, and the test arranges exactly that order by keeping every
// worker occupied.
TEST(CacheSWR, RefreshQueuedDuringAnotherAndRunAfterItLoadsAgain) {
  Fixture f;
  f.cache->Set(f.ctx, "k", "v1");
  std::vector<std::string> others;
  // Starts at 1 because the key k takes one worker itself; the other keys fill the remaining
  // kRefreshWorkers - 1.
  for (size_t i = 1; i < kRefreshWorkers; ++i) {
    others.push_back("other" + std::to_string(i));
    f.cache->Set(f.ctx, others.back(), "x");
  }
  // One tick after all the writes makes every entry stale at the same moment.
  f.clock.Tick(11s);

  std::latch firstStarted(1), releaseFirst(1);
  std::atomic<int> calls{0};
  // The origin changes while the first refresh runs: the second load sees the change.
  auto loadK = [&](const Context&) -> Result<std::string> {
    // The first call blocks until released; a later one returns at once, so the queued refresh
    // needs no latch.
    if (++calls == 1) {
      firstStarted.count_down();
      releaseFirst.wait();
      return std::string("v2");
    }
    return std::string("v3 (disabled)");
  };
  // Sized to the number of other keys, since each of their loaders counts down once as it takes a
  // worker.
  std::latch othersStarted(static_cast<std::ptrdiff_t>(others.size())), releaseOthers(1);
  auto blockWorker = [&](const Context&) -> Result<std::string> {
    othersStarted.count_down();
    releaseOthers.wait();
    return std::string("x");
  };

  EXPECT_EQ(f.cache->SWR(f.ctx, "k", loadK, FindFirstOp).value, "v1");
  // The first refresh must hold its worker before the other keys are read, and those must hold
  // theirs before k is read again; otherwise the second refresh of k could start at once and find
  // the first in flight.
  firstStarted.wait();
  for (const auto& key : others) (void)f.cache->SWR(f.ctx, key, blockWorker, FindFirstOp);
  othersStarted.wait();
  // Every worker is busy: this refresh waits in the queue until the first one has ended.
  EXPECT_EQ(f.cache->SWR(f.ctx, "k", loadK, FindFirstOp).value, "v1");
  releaseFirst.count_down();
  // The first refresh's worker is the only one free, so it takes the queued task next.
  f.WaitForPendingAtMost(others.size());
  // Only the blocked tasks of the other keys are still pending here, so both refreshes of k have
  // ended.
  releaseOthers.count_down();
  f.WaitForRefreshes();

  EXPECT_EQ(calls.load(), 2) << "the queued refresh ran after the first ended and loaded again";
  EXPECT_EQ(f.cache->Get(f.ctx, "k").value, "v3 (disabled)");
  // One load for each other key, plus two for k.
  EXPECT_EQ(f.Counter("velto_cache_revalidations_total", {{"resource", f.resource}}),
            static_cast<double>(others.size() + 2));
}

// The refresh passes its loader a context that ends after the 100 ms timeout, so a silent origin
// cannot hold a worker for good.
TEST(CacheSWR, RefreshOfAHangingOriginEndsAtItsDeadline) {
  Fixture f(/*refreshTimeout=*/100ms);
  f.cache->Set(f.ctx, "k", "old");
  f.clock.Tick(11s);
  std::atomic<bool> sawDeadline{false};
  auto hanging = [&](const Context& ctx) -> Result<std::string> {
    // The test clock is not moved during this wait, so the deadline has to run out without it.
    // WaitForRefreshes polls for about 10 s (2000 times 5 ms), far less than the hour asked for
    // here.
    ctx.WaitFor(1h);  // an origin that never answers, but honours its context
    sawDeadline = errors::Is(ctx.Err(), DeadlineExceeded());
    return ctx.Err();
  };
  EXPECT_EQ(f.cache->SWR(f.ctx, "k", hanging, FindFirstOp).value, "old");
  f.WaitForRefreshes();
  EXPECT_TRUE(sawDeadline.load());
  EXPECT_EQ(f.cache->Get(f.ctx, "k").value, "old") << "a failed refresh leaves the stale entry";
}

// Puts the four states in one call: b is written before the tick and is stale, a and d are written
// after it and are fresh, and c is never written. The key a is given twice to show how repeats are
// counted.
TEST(CacheSWRMany, MixesFreshStaleMissingAndNull) {
  Fixture f;
  f.cache->Set(f.ctx, "b", "b-old");
  f.clock.Tick(11s);
  f.cache->Set(f.ctx, "a", "a");
  f.cache->SetNull(f.ctx, "d");
  // The load for c and the background refresh of b may run at the same time, and both append to
  // the list.
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;
  auto loader = [&](const Context&, const std::vector<std::string>& keys)
      -> Result<std::optional<std::unordered_map<std::string, std::string>>> {
    std::lock_guard l(mu);
    asked.push_back(keys);
    std::unordered_map<std::string, std::string> out;
    for (const auto& k : keys) out[k] = k + "-new";
    return std::optional(out);
  };
  // Adds the two outcomes together, so the difference below counts lookups whatever they found.
  double readsBefore =
      f.Counter("velto_cache_reads_total", {{"resource", f.resource}, {"hit", "true"}}) +
      f.Counter("velto_cache_reads_total", {{"resource", f.resource}, {"hit", "false"}});
  auto r = f.cache->SWRMany(f.ctx, {"a", "b", "c", "d", "a"}, loader, FindFirstOp);
  f.WaitForRefreshes();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.values["a"], "a");
  EXPECT_EQ(r.values["b"], "b-old");
  EXPECT_EQ(r.values["c"], "c-new");
  EXPECT_EQ(r.hits["c"], CacheHit::kHit);
  EXPECT_EQ(r.hits["d"], CacheHit::kNull);
  double readsAfter =
      f.Counter("velto_cache_reads_total", {{"resource", f.resource}, {"hit", "true"}}) +
      f.Counter("velto_cache_reads_total", {{"resource", f.resource}, {"hit", "false"}});
  // The five are a, b, c, d and a again; the two more fit a and b, the distinct keys found with a
  // value.
  EXPECT_EQ(readsAfter - readsBefore, 5 + 2) << "each key given, plus each distinct Hit key again";
  std::lock_guard l(mu);
  // The stale key and the missing key go to the origin in separate calls, and the null entry d is
  // not asked for at all.
  ASSERT_EQ(asked.size(), 2u);
  // The two loads have no fixed order, so the lists are sorted before they are compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked[0], (std::vector<std::string>{"b"}));
  EXPECT_EQ(asked[1], (std::vector<std::string>{"c"}));
}

// A map that leaves out a requested key says the origin lacks it, and the key gets a null entry.
// No map at all says nothing about the keys, so they stay misses and nothing is written.
TEST(CacheSWRMany, PartialAndAbsentMaps) {
  Fixture f;
  auto partial = [](const Context&, const std::vector<std::string>&)
      -> Result<std::optional<std::unordered_map<std::string, std::string>>> {
    return std::optional(std::unordered_map<std::string, std::string>{{"x", "1"}});
  };
  auto r = f.cache->SWRMany(f.ctx, {"x", "y"}, partial, FindFirstOp);
  EXPECT_EQ(r.hits["x"], CacheHit::kHit);
  EXPECT_EQ(r.hits["y"], CacheHit::kNull);
  EXPECT_EQ(f.cache->Get(f.ctx, "y").hit, CacheHit::kNull);

  // An empty optional is a successful result, distinct from both an error and an empty map.
  auto absent = [](const Context&, const std::vector<std::string>&)
      -> Result<std::optional<std::unordered_map<std::string, std::string>>> {
    return std::optional<std::unordered_map<std::string, std::string>>();
  };
  r = f.cache->SWRMany(f.ctx, {"p"}, absent, FindFirstOp);
  EXPECT_EQ(r.hits["p"], CacheHit::kMiss);
  EXPECT_EQ(f.cache->Get(f.ctx, "p").hit, CacheHit::kMiss);
}

// Candidate keys are tried in the order given and the first usable entry wins. Only when none is
// left does the loader run, and it names the key to store under.
TEST(CacheSWRWithFallback, CandidatesThenCanonicalKey) {
  Fixture f;
  f.cache->Set(f.ctx, "x", "x-val");
  f.clock.Tick(11min);  // x expires
  f.cache->Set(f.ctx, "y", "y-val");
  // ADD_FAILURE fails the test even if the cache were to swallow the error returned after it.
  auto never = [](const Context&) -> Result<std::pair<std::string, std::string>> {
    ADD_FAILURE() << "loader called";
    return errors::New("unexpected");
  };
  auto r = f.cache->SWRWithFallback(f.ctx, {"x", "y"}, never, FindFirstOp);
  EXPECT_EQ(r.value, "y-val");
  // The expired entry x was removed when the lookup met it, and such a removal is counted under
  // the reason Explicit.
  EXPECT_EQ(
      f.Counter("velto_cache_deleted_total", {{"resource", f.resource}, {"reason", "Explicit"}}),
      1);

  auto load = [](const Context&) -> Result<std::pair<std::string, std::string>> {
    return std::make_pair(std::string("v"), std::string("canonical"));
  };
  // The value is stored under the key the loader returned and not under the candidates, so m is
  // still a miss afterwards.
  r = f.cache->SWRWithFallback(f.ctx, {"m", "n"}, load, FindFirstOp);
  EXPECT_EQ(r.hit, CacheHit::kHit);
  EXPECT_EQ(f.cache->Get(f.ctx, "canonical").value, "v");
  EXPECT_EQ(f.cache->Get(f.ctx, "m").hit, CacheHit::kMiss);
}

// A loader that fails returns no canonical key, so a refresh that ends in "no rows" has no key to
// put a null entry under.
TEST(CacheSWRWithFallback, BackgroundNotFoundWritesNoEmptyKey) {
  Fixture f;
  f.cache->Set(f.ctx, "alias", "v");
  f.clock.Tick(11s);
  auto missing = [](const Context&) -> Result<std::pair<std::string, std::string>> {
    return NoRows();
  };
  EXPECT_EQ(f.cache->SWRWithFallback(f.ctx, {"alias"}, missing, FindFirstOp).value, "v");
  // The stale answer comes back before the refresh has run; checking for a stray entry any sooner
  // would prove nothing.
  f.WaitForRefreshes();
  EXPECT_EQ(f.cache->Get(f.ctx, "").hit, CacheHit::kMiss);
}

// Get returns a stale entry as a hit and leaves it alone, unlike SWR. The rest checks which cause
// each way of losing an entry is counted under.
TEST(CacheGet, StaleEntriesAreServedWithoutRefreshAndMetricsCountCauses) {
  Fixture f;
  f.cache->Set(f.ctx, "k", "v");
  // The second write of the same key is what adds one to the reason Replaced.
  f.cache->Set(f.ctx, "k", "v2");
  f.clock.Tick(11s);
  auto got = f.cache->Get(f.ctx, "k");
  EXPECT_EQ(got.value, "v2");
  EXPECT_EQ(got.hit, CacheHit::kHit);
  f.cache->Remove(f.ctx, {"k"});
  f.cache->Set(f.ctx, "z", "v");
  // Clearing drops z without adding to Explicit, which stays at the one from Remove.
  f.cache->Clear(f.ctx);
  EXPECT_EQ(
      f.Counter("velto_cache_deleted_total", {{"resource", f.resource}, {"reason", "Replaced"}}),
      1);
  EXPECT_EQ(
      f.Counter("velto_cache_deleted_total", {{"resource", f.resource}, {"reason", "Explicit"}}),
      1);
  // Counter also gives 0 for a series that does not exist, so this holds whether or not the series
  // was ever created.
  EXPECT_EQ(f.Counter("velto_cache_revalidations_total", {{"resource", f.resource}}), 0);
  EXPECT_EQ(f.cache->Get(f.ctx, "z").hit, CacheHit::kMiss);
  std::string page = lazy::GetRegistry().Text();
  EXPECT_NE(page.find("velto_cache_reads_total"), std::string::npos);
  // These names must not show up anywhere on the metrics page, not even as part of a longer name.
  for (const char* declaredOnly : {"velto_cache_writes", "velto_cache_reads_errors_total",
                                   "velto_cache_revalidations_errors_total"}) {
    EXPECT_EQ(page.find(declaredOnly), std::string::npos) << declaredOnly;
  }
}

TEST(CacheGetMany, ReportsHitsAndMisses) {
  Fixture f;
  f.cache->Set(f.ctx, "a", "1");
  f.cache->SetNull(f.ctx, "b");
  auto r = f.cache->GetMany(f.ctx, {"a", "b", "c", "a"});
  // The keys a and b each have a value, the null one included; c has none, and the repeated a adds
  // nothing.
  EXPECT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.hits["a"], CacheHit::kHit);
  EXPECT_EQ(r.hits["b"], CacheHit::kNull);
  EXPECT_EQ(r.hits["c"], CacheHit::kMiss);
}

// Lookups of keys the origin lacks write null entries; however many there are, they take
// only their share of the cache and the known keys stay cached.
TEST(CacheNullShare, AFloodOfUnknownKeysLeavesKnownKeysCached) {
  Fixture f;  // 1,000 entries
  // The 800 known rows and the 100 null entries allowed add up to 900, so both fit within the
  // 1,000 entries.
  constexpr int kKnown = 800;
  constexpr int kUnknown = 20000;
  std::atomic<int> loads{0};
  // The loader keeps its own copy of the key, so it does not depend on the caller's string.
  auto lookup = [&](const std::string& key) {
    return f.cache->SWR(
        f.ctx, key,
        [&, key](const Context&) -> Result<std::string> {
          ++loads;
          if (key[0] == 'k') return "row of " + key;
          return NoRows();
        },
        FindFirstOp);
  };
  for (int i = 0; i < kKnown; ++i) lookup("k" + std::to_string(i));
  for (int i = 0; i < kUnknown; ++i) {
    // Each unknown key is new, so each lookup goes to the origin and leaves a null entry, pushing
    // out older ones once their share is full.
    EXPECT_EQ(lookup("u" + std::to_string(i)).hit, CacheHit::kMiss);
  }
  ASSERT_EQ(loads.load(), kKnown + kUnknown);
  for (int i = 0; i < kKnown; ++i) {
    auto r = lookup("k" + std::to_string(i));
    ASSERT_EQ(r.hit, CacheHit::kHit) << i;
    EXPECT_EQ(r.value, "row of k" + std::to_string(i));
  }
  EXPECT_EQ(loads.load(), kKnown + kUnknown) << "a known key was asked of the origin again";
  // The newest unknown key is still answered from its null entry; the oldest is gone.
  EXPECT_EQ(lookup("u" + std::to_string(kUnknown - 1)).hit, CacheHit::kNull);
  // This lookup loads u0 again and writes its null entry anew, in place of another, so the count
  // below is still the full share.
  EXPECT_EQ(lookup("u0").hit, CacheHit::kMiss);
  auto dumped = f.cache->Dump(f.ctx);
  ASSERT_TRUE(dumped.ok());
  size_t nulls = 0;
  // A null entry is dumped with hit 0. Stepping one past each match keeps find from returning the
  // same place again.
  for (size_t at = 0; (at = dumped->find("\"hit\":0", at)) != std::string::npos; ++at) ++nulls;
  EXPECT_EQ(nulls, static_cast<size_t>(NullCapacity(1000)));
  EXPECT_EQ(NullCapacity(1000), 100);
  // A tenth of 5 rounds down to 0, but the share is still one entry.
  EXPECT_EQ(NullCapacity(5), 1);
}

// A dump holds points in time, not remaining lifetimes, so what a restored entry is worth depends
// on the clock of the cache that reads it.
TEST(CacheDump, RoundTripsLiveEntries) {
  Fixture f;
  f.cache->Set(f.ctx, "v", "value");
  f.cache->SetNull(f.ctx, "n");
  auto dumped = f.cache->Dump(f.ctx);
  ASSERT_TRUE(dumped.ok());
  // Only the start of the entry is compared, leaving the times themselves out.
  EXPECT_NE(dumped->find("\"v\":{\"value\":\"value\",\"hit\":1,\"fresh\":\""), std::string::npos)
      << *dumped;

  Fixture g;
  g.clock.Tick(5s);
  ASSERT_FALSE(g.cache->Restore(g.ctx, *dumped));
  EXPECT_EQ(g.cache->Get(g.ctx, "v").value, "value");
  EXPECT_EQ(g.cache->Get(g.ctx, "n").hit, CacheHit::kNull);

  Fixture late;
  // One hour lies beyond the 10 min Stale limit. Such entries are left out silently, and Restore
  // still succeeds.
  late.clock.Tick(1h);
  ASSERT_FALSE(late.cache->Restore(late.ctx, *dumped));
  EXPECT_EQ(late.cache->Get(late.ctx, "v").hit, CacheHit::kMiss) << "past both times: skipped";

  Error bad = g.cache->Restore(g.ctx, "{not json");
  ASSERT_TRUE(bad);
  // Only the prefix is fixed; what follows is the JSON parser's own wording.
  EXPECT_EQ(bad.Text().rfind("failed to unmarshal cache data: ", 0), 0u) << bad.Text();
}

// A dump comes from outside (a file, another instance): a time it cannot read is its
// error, never an exception, and an offset it can read counts with its sign.
TEST(CacheDump, TimesWithZoneOffsets) {
  // Builds a dump with the single entry v, so a case can put any text in its two times.
  const auto dump = [](std::string_view fresh, std::string_view stale) {
    return R"({"v":{"value":"value","hit":1,"fresh":")" + std::string(fresh) + R"(","stale":")" +
           std::string(stale) + R"("}})";
  };
  // 00:00:05Z and 00:10:00Z; the fixture's clock starts at midnight.
  Fixture f;
  ASSERT_FALSE(
      f.cache->Restore(f.ctx, dump("2025-12-31T23:00:05-01:00", "2026-01-01T01:10:00+01:00")));
  EXPECT_EQ(f.cache->Get(f.ctx, "v").hit, CacheHit::kHit);
  // The clock now reads 00:11, past the stale time of 00:10Z. Had the +01:00 been added instead of
  // subtracted, that time would read as 02:10Z and the entry would still be served.
  f.clock.Tick(std::chrono::minutes(11));
  EXPECT_EQ(f.cache->Get(f.ctx, "v").hit, CacheHit::kMiss);

  // Covers letters, signs and blanks where digits belong, and numbers just past the limits of 23
  // hours and 59 minutes.
  for (std::string_view offset :
       {"+ab:cd", "+1x:00", "+-1:00", "+ 1:00", "-0a:00", "+01:6x", "+24:00", "+01:60", "+01:-1"}) {
    SCOPED_TRACE(offset);
    const std::string time = "2026-01-01T00:00:05" + std::string(offset);
    Fixture g;
    // The stale time is well formed, so the error can come only from the fresh one.
    Error err = g.cache->Restore(g.ctx, dump(time, "2026-01-01T00:10:00Z"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "failed to unmarshal cache data: parsing time \"" + time +
                              "\": malformed time zone offset");
    EXPECT_EQ(g.cache->Get(g.ctx, "v").hit, CacheHit::kMiss) << "nothing restored";
  }
}

// A time a dump cannot hold is refused whole, with the field at fault: the dump is not
// restored in part, and a time beyond the clock's range is never wrapped into another.
TEST(CacheDump, MalformedTimesAreRefused) {
  struct Case {
    std::string_view time;
    std::string_view why;
  };
  for (const Case& c : {
           // In the last case the offset decides: 23:46:17 at -00:01 is 23:47:17Z, just after the
           // clock's last moment at 23:47:16.854775807Z, although the written time looks earlier
           // than that.
           Case{"2026-13-01T00:00:05Z", "month out of range"},
           Case{"2026-00-01T00:00:05Z", "month out of range"},
           Case{"2026-01-45T00:00:05Z", "day out of range"},
           Case{"2026-01-00T00:00:05Z", "day out of range"},
           Case{"2026-02-30T00:00:05Z", "day out of range"},
           Case{"2025-02-29T00:00:05Z", "day out of range"},  // not a leap year
           Case{"2100-02-29T00:00:05Z", "day out of range"},  // nor is a century
           Case{"2026-04-31T00:00:05Z", "day out of range"},
           Case{"2026-01-01T25:00:05Z", "hour out of range"},
           Case{"2026-01-01T24:00:00Z", "hour out of range"},
           Case{"2026-01-01T00:60:05Z", "minute out of range"},
           Case{"2026-01-01T00:00:60Z", "second out of range"},
           Case{"2026-01-01T00:00:05", "missing time zone"},
           Case{"2026-01-01T00:00:05.5", "missing time zone"},
           Case{"2026-1-01T00:00:05Z", "not an RFC 3339 time"},
           Case{"2026-01-1T00:00:05Z", "not an RFC 3339 time"},
           Case{"2026-01-01T0:00:05Z", "not an RFC 3339 time"},
           Case{"2026-01-01T00:00:5Z", "not an RFC 3339 time"},
           Case{"226-01-01T00:00:05Z", "not an RFC 3339 time"},
           Case{" 2026-01-01T00:00:05Z", "not an RFC 3339 time"},
           Case{"2026-01-01 00:00:05Z", "not an RFC 3339 time"},
           Case{"2026-01-01T00:00:+5Z", "not an RFC 3339 time"},
           Case{"", "not an RFC 3339 time"},
           Case{"2026-01-01T00:00:05.Z", "fraction without digits"},
           Case{"2026-01-01T00:00:05.", "fraction without digits"},
           Case{"2026-01-01T00:00:05Z ", "extra text"},
           Case{"2026-01-01T00:00:05+01:00:00", "malformed time zone offset"},
           // Beyond what the clock's nanoseconds since 1970 hold, at each end.
           Case{"9999-12-31T23:59:59Z", "time out of range"},
           Case{"1000-01-01T00:00:00Z", "time out of range"},
           Case{"2262-04-11T23:47:16.854775808Z", "time out of range"},
           Case{"1677-09-21T00:12:43.145224191Z", "time out of range"},
           Case{"2262-04-11T23:46:17-00:01", "time out of range"},
       }) {
    SCOPED_TRACE(c.time);
    // A good entry a stands before the spoiled entry v, so a restore that wrote entries as it read
    // them would leave a behind.
    const std::string dump = R"({"a":{"value":"a","hit":1,"fresh":"2026-01-01T00:10:00Z","stale":)"
                             R"("2026-01-01T00:20:00Z"},"v":{"value":"value","hit":1,"fresh":")" +
                             std::string(c.time) + R"(","stale":"2026-01-01T00:10:00Z"}})";
    Fixture f;
    Error err = f.cache->Restore(f.ctx, dump);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text(), "failed to unmarshal cache data: parsing time \"" + std::string(c.time) +
                              "\": " + std::string(c.why));
    EXPECT_EQ(f.cache->Get(f.ctx, "a").hit, CacheHit::kMiss) << "nothing restored";
  }
}

// What each accepted time reads as, up to the last nanosecond the clock holds at each end.
TEST(CacheDump, TimesAtTheirLimits) {
  struct Case {
    std::string_view time;
    int64_t nanos;  // since 1970
  };
  for (const Case& c : {
           // Digits after the ninth are dropped, so .123456789123 reads as 123456789 ns. The
           // offset -23:59 adds 23 * 3600 + 59 * 60 = 86340 s to the written time.
           Case{"1970-01-01T00:00:00Z", 0},
           Case{"2024-02-29T23:59:59Z", 1709251199000000000},
           Case{"2000-02-29T00:00:00z", 951782400000000000},
           Case{"2026-01-01T00:00:05.5Z", 1767225605500000000},
           Case{"2026-01-01T00:00:05.123456789123Z", 1767225605123456789},
           Case{"2026-01-01T00:00:05.000000001-23:59", 1767225605000000001 + 86340000000000},
           Case{"1969-12-31T23:59:59.999999999Z", -1},
           Case{"2262-04-11T23:47:16.854775807Z", INT64_MAX},
           Case{"2262-04-12T00:47:16.854775807+01:00", INT64_MAX},
           Case{"1677-09-21T00:12:43.145224192Z", INT64_MIN},
       }) {
    SCOPED_TRACE(c.time);
    auto t = internal::ParseRFC3339(c.time);
    // Ends the whole test at the first time that is refused, before its value is read.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              c.nanos);
  }
}

}  // namespace
}  // namespace velto::cache
