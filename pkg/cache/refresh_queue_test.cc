/*
 * Exercises RefreshQueue with real worker threads, using latches to fix the order between tasks
 * and test. A blocking task holds a lone worker while the test reads the pending count or fills
 * the queue. Where a test waits on a latch, a task that never runs hangs it instead of failing an
 * expectation.
 */
#include "pkg/cache/refresh_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace velto::cache {
namespace {

using namespace std::chrono_literals;

TEST(RefreshQueue, RunsTasksOnWorkers) {
  std::atomic<int> ran{0};
  {
    RefreshQueue q(10, 3);
    std::latch done(5);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(q.Push(Context::Background(), [&] {
        ran++;
        done.count_down();
      }));
    }
    // Each task increments before it counts down, so all five increments are visible once this
    // returns.
    done.wait();
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(RefreshQueue, ATaskIsPendingFromItsPushUntilItHasReturned) {
  RefreshQueue q(10, 1);
  std::latch started(1), release(1);
  ASSERT_TRUE(q.Push(Context::Background(), [&] {
    started.count_down();
    release.wait();
  }));
  EXPECT_EQ(q.Pending(), 1u);  // queued, or taken by the worker: never neither
  started.wait();
  EXPECT_EQ(q.Pending(), 1u) << "taken off the queue, still running";
  release.count_down();
  // No latch can signal that a task has returned, so the count is polled, for at most 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (q.Pending() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(RefreshQueue, FullQueueWaitsOnlyUntilTheCallersDeadline) {
  std::latch release(1);
  RefreshQueue q(1, 1);
  std::latch started(1);
  ASSERT_TRUE(q.Push(Context::Background(), [&] {
    started.count_down();
    release.wait();
  }));
  // Until the worker has taken the blocker, it could still occupy the one slot.
  started.wait();
  ASSERT_TRUE(q.Push(Context::Background(), [] {}));  // fills the one slot
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(q.Push(ctx, [] {}));
  EXPECT_TRUE(ctx.Done());
  auto [done, cancel2] = WithCancel(Context::Background());
  cancel2();
  EXPECT_FALSE(q.Push(done, [] {})) << "an ended context gives up at once";
  release.count_down();
}

TEST(RefreshQueue, AFaultingTaskDoesNotStopTheWorker) {
  RefreshQueue q(10, 1);
  std::latch done(1);
  ASSERT_TRUE(q.Push(Context::Background(), [] { throw std::runtime_error("boom"); }));
  // With a single worker, this runs only if that worker outlives the throw.
  ASSERT_TRUE(q.Push(Context::Background(), [&] { done.count_down(); }));
  done.wait();
}

}  // namespace
}  // namespace velto::cache
