#include "pkg/httpserver/worker_pool.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/basetest/basetest.h"

namespace velto::httpserver::internal {
namespace {

using namespace std::chrono_literals;

// Jobs that block until `n` of them have started at once (or, held, until the test opens the
// gate), or a hang is given up on.
class Gate {
 public:
  explicit Gate(int n, bool held = false) : n_(n), held_(held) {}
  void Arrive() {
    std::unique_lock lock(mu_);
    if (++started_ >= n_) cv_.notify_all();
    cv_.wait_for(lock, basetest::kHangBound, [&] { return open_ || (!held_ && started_ >= n_); });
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
using basetest::kHangBound;

// Reports every thread as blocked or not, and as having wanted a processor for `share` of the
// time since the probe began, whatever the threads do: the rule's inputs without the
// machine's load. With a `firstReadPause`, its first read of a want takes that long, as one
// does when the machine keeps the watcher off the processors in the middle of it.
class FakeProbe : public ThreadProbe {
 public:
  FakeProbe(bool blocked, double share, std::chrono::milliseconds firstReadPause = {})
      : blocked_(blocked), share_(share), firstReadPause_(firstReadPause) {}
  std::optional<std::chrono::nanoseconds> Wanted(pid_t) override {
    if (firstReadPause_ > 0ms && !paused_.exchange(true)) {
      std::this_thread::sleep_for(firstReadPause_);
    }
    auto since = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since * share_);
  }
  std::optional<bool> Blocked(pid_t) override { return blocked_; }

 private:
  const bool blocked_;
  const double share_;
  const std::chrono::milliseconds firstReadPause_;
  std::atomic<bool> paused_{false};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST(WorkerPool, AWindowsShareGrowsOrShrinksThePoolAtItsThresholds) {
  using Step = WorkerPool::Step;
  constexpr double kBusy = WorkerPool::kBusyShare;
  constexpr double kFull = WorkerPool::kSaturatedShare;
  const double below = 1e-9;
  struct Row {
    double share;
    bool waiting;
    int threads;
    Step want;
  };
  // A pool of minimum 2, maximum 8.
  const Row rows[] = {
      {kBusy - below, true, 4, Step::kGrow}, {kBusy, true, 4, Step::kKeep},
      {kBusy + below, true, 4, Step::kKeep}, {kBusy - below, false, 4, Step::kKeep},
      {0.0, true, 7, Step::kGrow},           {0.0, true, 8, Step::kKeep},
      {0.0, true, 9, Step::kKeep},           {kFull - below, true, 4, Step::kKeep},
      {kFull, true, 4, Step::kShrink},       {kFull + below, false, 4, Step::kShrink},
      {8.0, true, 3, Step::kShrink},         {8.0, true, 2, Step::kKeep},
      {8.0, true, 1, Step::kKeep},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(WorkerPool::StepFor(r.share, r.waiting, r.threads, 2, 8), r.want)
        << "share " << r.share << " waiting " << r.waiting << " threads " << r.threads;
  }
}

TEST(WorkerPool, AStallIsStuckOnlyWhenEveryThreadLookedAtIsBlocked) {
  // Threads not yet running are left out of the look: on a busy machine a pool's first
  // threads may take longer than a stall to start, and a look at none of them found "all
  // blocked", so a pool of two grew on its first jobs.
  const std::optional<bool> blocked = true;
  const std::optional<bool> running = false;
  const std::optional<bool> unreadable = std::nullopt;
  struct Row {
    std::vector<std::optional<bool>> seen;
    bool want;
  };
  const Row rows[] = {
      {{}, false},
      {{blocked}, true},
      {{unreadable}, true},
      {{blocked, unreadable, blocked}, true},
      {{running}, false},
      {{blocked, running}, false},
      {{unreadable, running}, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(WorkerPool::Stuck(rows[i].seen), rows[i].want) << "row " << i;
  }
}

TEST(WorkerPool, TheProcProbeTellsAThreadThatRunsFromOneThatSleeps) {
  auto& probe = ProcThreadProbe();
  std::atomic<pid_t> spinner{0};
  std::atomic<pid_t> sleeper{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread spin([&] {
    spinner = gettid();
    while (!stop) Spin(1ms);
  });
  std::thread nap([&] {
    sleeper = gettid();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.load(); });
  });
  ASSERT_TRUE(Eventually([&] { return spinner != 0 && sleeper != 0; }));
  // The spinner runs or waits for a processor, never sleeps; its want grows by at least
  // the processor time it gets.
  auto first = probe.Wanted(spinner);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(probe.Blocked(spinner), false);
  EXPECT_TRUE(Eventually([&] {
    auto later = probe.Wanted(spinner);
    return later && *later >= *first + 5ms;
  }));
  EXPECT_EQ(probe.Blocked(spinner), false);
  // The sleeper is blocked once it waits on the condition variable.
  EXPECT_TRUE(Eventually([&] { return probe.Blocked(sleeper) == true; }));
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  spin.join();
  nap.join();
  // Ended threads cannot be read.
  EXPECT_FALSE(probe.Wanted(spinner).has_value());
  EXPECT_FALSE(probe.Blocked(spinner).has_value());
}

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
  ASSERT_TRUE(gate.AllStarted(kHangBound));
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
  // so often that the pool never looks stuck, but their threads leave the processors idle
  // while others wait: the pool grows. The probe says how little they want the processors,
  // which on a loaded machine their waits for a processor after each sleep would hide.
  FakeProbe probe(/*blocked=*/false, /*share=*/0.01);
  // Under ThreadSanitizer the one submitting thread is slower than 64 threads draining short
  // jobs, so none would wait and the pool would rightly not grow: the jobs wait longer there.
  const int scale = basetest::kUnderThreadSanitizer ? 10 : 1;
  std::atomic<int> queued{0};
  WorkerPool pool(64, 512, 8, WorkerPool::kIdleRetire, &probe);
  auto deadline = std::chrono::steady_clock::now() + kHangBound;
  for (int i = 0; pool.Threads() <= 66 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (queued < 1000) {
      ++queued;
      pool.Submit([&, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(scale * (300 + (i * 7919) % 700)));
        --queued;
      });
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GT(pool.Threads(), 66);
}

// Runs 80 jobs of 5 ms on a pool of 2 to 16 threads that learns of them through `probe`,
// and returns the most threads a job saw.
int MostThreadsWhileSleepyJobsRun(ThreadProbe& probe) {
  std::atomic<int> done{0};
  std::atomic<int> most{0};
  WorkerPool pool(2, 16, 1, WorkerPool::kIdleRetire, &probe);
  for (int i = 0; i < 80; ++i) {
    pool.Submit([&] {
      std::this_thread::sleep_for(5ms);
      int threads = pool.Threads();
      int seen = most.load();
      while (threads > seen && !most.compare_exchange_weak(seen, threads)) {
      }
      ++done;
    });
  }
  EXPECT_TRUE(Eventually([&] { return done == 80; }));
  return most;
}

TEST(WorkerPool, JobsWhoseThreadsWaitForAProcessorGetNoMoreThreads) {
  // Threads that the machine's other processes keep off the processors finish no job for a
  // while and use little processor time, yet are not short of threads: each wants a
  // processor all along. A pool that counts only the time it got grows to its maximum.
  // Each job notes the pool's size: a thread added and ended again would not show at the end.
  FakeProbe probe(/*blocked=*/false, /*share=*/1.0);
  EXPECT_EQ(MostThreadsWhileSleepyJobsRun(probe), 2);
}

TEST(WorkerPool, AWatcherHeldUpWhileReadingDoesNotTakeItForThreadsThatWantLess) {
  // The same jobs, and the watcher's first look at the threads lasts longer than a window:
  // timed at the middle of a round of reads that waited before reading, the threads seemed
  // to want a quarter of the time they did, and the pool grew.
  FakeProbe probe(/*blocked=*/false, /*share=*/1.0, /*firstReadPause=*/30ms);
  EXPECT_EQ(MostThreadsWhileSleepyJobsRun(probe), 2);
}

TEST(WorkerPool, ThreadsBeyondTheMinimumEndAfterIdling) {
  // Held until counted: threads released at once could idle past the short retirement
  // before the test, kept off the processors, looks.
  Gate gate(5, /*held=*/true);
  Gate again(4);
  WorkerPool pool(2, 8, 1, 50ms);
  for (int i = 0; i < 5; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AllStarted(kHangBound));
  EXPECT_EQ(pool.Threads(), 5);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));
  // The pool still runs jobs, and grows again when they need it.
  for (int i = 0; i < 4; ++i) pool.Submit([&] { again.Arrive(); });
  EXPECT_TRUE(again.AllStarted(kHangBound));
  again.Open();
}

TEST(WorkerPool, ThreadsBeyondTheMinimumEndWhileTheyKeepTheProcessorsFull) {
  // Grown by jobs stuck on each other, then kept busy by jobs that fill the processors: the
  // threads beyond the minimum end without ever idling (kIdleRetire is longer than the
  // test). Spinning threads want the processor however few of its turns the machine gives
  // them, so they end at any load; the deadline only bounds a hang.
  // Held until counted: released threads that wait for a processor want it, and may end.
  Gate gate(6, /*held=*/true);
  std::atomic<int> queued{0};
  WorkerPool pool(2, 16, 1, 120s);
  for (int i = 0; i < 6; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AllStarted(kHangBound));
  EXPECT_EQ(pool.Threads(), 6);
  gate.Open();
  auto deadline = std::chrono::steady_clock::now() + kHangBound;
  // A deep queue: this thread, as starved as the workers, need not come back often to keep
  // them busy.
  while (pool.Threads() > 2 && std::chrono::steady_clock::now() < deadline) {
    if (queued < 400) {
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
