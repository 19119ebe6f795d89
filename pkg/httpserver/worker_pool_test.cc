#include "pkg/httpserver/worker_pool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/basetest/basetest.h"

namespace velto::httpserver::internal {
namespace {

using namespace std::chrono_literals;

// Jobs that block until `n` of them have started at once (or, held, until the test opens the
// gate), or the test gives up.
class Gate {
 public:
  explicit Gate(int n, bool held = false) : n_(n), held_(held) {}
  void Arrive() {
    std::unique_lock lock(mu_);
    if (++started_ >= n_) cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_ || (!held_ && started_ >= n_); });
  }
  bool AllStarted(std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return started_ >= n_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int n_;
  const bool held_;
  int started_ = 0;
  bool open_ = false;
};

// Spins for `d` of this thread's own processor time.
void Spin(std::chrono::microseconds d) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto end = now() + d;
  while (now() < end) {
  }
}

using basetest::Eventually;

// In each test what the jobs use is declared before the pool: the pool's destructor runs
// the jobs still queued and waits for its threads, so nothing they touch may end first.

TEST(WorkerPool, JobsStuckOnEachOtherGetThreadsUpToTheLimit) {
  // Six jobs that each wait for all six: only a pool that grows past its one thread lets
  // them finish. A seventh waits for a free thread, the limit being six.
  // The gate holds them until the count is read: a job that ended first could let a thread
  // retire on a machine busy enough to look saturated.
  Gate gate(6, /*held=*/true);
  std::atomic<int> done{0};
  WorkerPool pool(1, 6, 1);
  for (int i = 0; i < 7; ++i) {
    pool.Submit([&] {
      gate.Arrive();
      ++done;
    });
  }
  ASSERT_TRUE(gate.AllStarted(10s));
  EXPECT_EQ(pool.Threads(), 6);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done == 7; }));
  EXPECT_LE(pool.Threads(), 6);
}

TEST(WorkerPool, BusyThreadsThatKeepFinishingJobsDrainTheQueueWithoutGrowing) {
  // A thousand jobs arrive at once and keep two threads busy: more threads would only take
  // turns on the processors. A pool that grows whenever no thread is idle reaches its limit.
  std::atomic<int> done{0};
  WorkerPool pool(2, 256, 1);
  for (int i = 0; i < 1000; ++i) {
    pool.Submit([&] {
      Spin(100us);
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done == 1000; }));
  // A loaded machine may hold both threads off the processors now and then, which looks
  // like a stall; a few threads more are fine, a thread a job is not.
  EXPECT_LT(pool.Threads(), 32);
}

TEST(WorkerPool, JobsThatWaitWithoutUsingTheProcessorsGetMoreThreads) {
  // Jobs sleeping under a millisecond (a call to another service, say) on 64 threads finish
  // so often that the pool never looks stuck, but they leave the processors idle while
  // others wait: the pool grows.
  if (basetest::kUnderThreadSanitizer) {
    GTEST_SKIP() << "under ThreadSanitizer every wake-up costs processor time, so these jobs "
                    "keep the processors busy and the pool rightly does not grow";
  }
  std::atomic<int> done{0};
  WorkerPool pool(64, 512, 8);
  constexpr int kJobs = 15000;
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 7919) % 700));
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done == kJobs; }, 30s));
  EXPECT_GT(pool.Threads(), 66);
}

TEST(WorkerPool, ThreadsBeyondTheMinimumEndAfterIdling) {
  Gate gate(5);
  Gate again(4);
  WorkerPool pool(2, 8, 1, 50ms);
  for (int i = 0; i < 5; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AllStarted(10s));
  EXPECT_GE(pool.Threads(), 5);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));
  // The pool still runs jobs, and grows again when they need it.
  for (int i = 0; i < 4; ++i) pool.Submit([&] { again.Arrive(); });
  EXPECT_TRUE(again.AllStarted(10s));
  again.Open();
}

TEST(WorkerPool, ThreadsBeyondTheMinimumEndWhileTheyKeepTheProcessorsFull) {
  // Grown by jobs stuck on each other, then kept busy by jobs that fill the processors: the
  // threads beyond the minimum end without ever idling.
  Gate gate(6);
  std::atomic<int> queued{0};
  WorkerPool pool(2, 16, 1);
  for (int i = 0; i < 6; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AllStarted(10s));
  gate.Open();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > 2 && std::chrono::steady_clock::now() < deadline) {
    if (queued < 50) {
      ++queued;
      pool.Submit([&] {
        Spin(200us);
        --queued;
      });
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkerPool, DestructionRunsTheQueuedJobsInOrder) {
  std::vector<int> order;
  {
    WorkerPool pool(1, 1, 1);
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&order, i] {
        if (i == 0) std::this_thread::sleep_for(20ms);
        order.push_back(i);  // one thread: no other job runs meanwhile
      });
    }
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace velto::httpserver::internal
