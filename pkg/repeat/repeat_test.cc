/*
 * Exercises the repeating task with real threads and short real intervals. Atomics carry the run
 * counts from the task's thread to the test, and Eventually polls them instead of relying on exact
 * timing. Calling stop before the final checks makes the counts stable.
 */
#include "pkg/repeat/repeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/basetest/basetest.h"
#include "pkg/base/panic.h"
#include "pkg/prometheus/metrics/metrics.h"

namespace velto::repeat {
namespace {

using namespace std::chrono_literals;

using basetest::Eventually;

TEST(Every, RunsAtOnceThenOnEveryTickUntilStopped) {
  std::atomic<int> runs{0};
  auto stop = Every(10ms, [&] { runs++; });
  EXPECT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  stop();
  int after = runs.load();
  // Fifty milliseconds span about five ticks, so a loop still alive would raise the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after) << "no run starts after stop";
  stop();  // harmless
}

TEST(Every, FirstRunIsImmediate) {
  std::atomic<int> runs{0};
  // With an hour between ticks, only the immediate first run can bring the count to one.
  auto stop = Every(1h, [&] { runs++; });
  EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
  stop();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Every, PanicsAreCountedAndTheLoopGoesOn) {
  auto& counter = prommetrics::PanicsTotal.WithLabelValues("repeat.Every", "background");
  // The counter outlives this test and may already hold panics, so only the difference is
  // compared.
  const double before = counter.Value();
  std::atomic<int> runs{0};
  auto stop = Every(5ms, [&] {
    runs++;
    Panic("boom");
  });
  EXPECT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  stop();
  EXPECT_EQ(counter.Value() - before, runs.load()) << "one panic counted per run";
}

TEST(Every, StopWaitsForTheRunInProgress) {
  std::atomic<bool> inRun{false};
  std::atomic<bool> finished{false};
  auto stop = Every(1h, [&] {
    inRun = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(Eventually([&] { return inRun.load(); }));
  stop();
  EXPECT_TRUE(finished.load());
}

TEST(Every, StopFromInsideTheFunction) {
  std::atomic<int> runs{0};
  std::function<void()> stop;
  std::mutex mu;
  // The first run starts at once on another thread; holding the lock across the assignment keeps
  // it from calling a still empty stop.
  std::unique_lock lock(mu);
  stop = Every(5ms, [&] {
    std::lock_guard l(mu);  // waits until `stop` is assigned
    runs++;
    stop();
  });
  lock.unlock();
  EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Every, NonPositiveIntervalPanics) {
  EXPECT_THROW((void)Every(0s, [] {}), PanicError);
  EXPECT_THROW((void)Every(-1s, [] {}), PanicError);
}

}  // namespace
}  // namespace velto::repeat
