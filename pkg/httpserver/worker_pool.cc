#include "pkg/httpserver/worker_pool.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/heap.h"

namespace velto::httpserver::internal {

namespace {

// Processor time used by the whole process.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

WorkerPool::WorkerPool(int minThreads, int maxThreads, int cpus,
                       std::chrono::nanoseconds idleRetire)
    : minThreads_(std::max(1, minThreads)),
      maxThreads_(std::max(minThreads_, maxThreads)),
      cpus_(std::max(1, cpus)),
      idleRetire_(idleRetire) {
  sem_init(&ready_, 0, 0);
  std::lock_guard lock(mu_);
  for (int i = 0; i < minThreads_; ++i) SpawnLocked();
  watcher_ = std::thread([this] { WatchLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  watchCv_.notify_all();
  watcher_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  for (size_t i = 0; i < threads.size(); ++i) sem_post(&ready_);
  for (auto& t : threads) t.join();
  sem_destroy(&ready_);
}

void WorkerPool::SpawnLocked() {
  ++starting_;
  threads_.emplace_back([this] { Loop(); });
}

bool WorkerPool::WaitingLocked() const {
  // A thread still starting takes a job as soon as it runs: it counts as idle.
  return jobs_.size() > static_cast<size_t>(idle_ + starting_);
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Submit(std::function<void()> job) {
  bool wakeWatcher;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Once the watcher times a stall it looks again by itself: waking it on every job of a
    // busy pool would cost a context switch a request.
    wakeWatcher = !timing_ && WaitingLocked();
  }
  sem_post(&ready_);
  if (wakeWatcher) watchCv_.notify_one();
}

void WorkerPool::WatchLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto beyondMinimum = [&] { return static_cast<int>(threads_.size()) > minThreads_; };
  auto mayGrow = [&] { return static_cast<int>(threads_.size()) < maxThreads_; };
  // The span over which the processors' use is measured.
  bool measuring = false;
  Clock::time_point windowStart;
  std::chrono::nanoseconds windowCpu{0};
  for (;;) {
    // Nothing to watch while no job waits and the pool is at its minimum.
    if (!WaitingLocked() && !beyondMinimum()) measuring = false;
    watchCv_.wait(lock,
                  [&] { return stop_ || !retired_.empty() || WaitingLocked() || beyondMinimum(); });
    if (!retired_.empty()) {
      std::vector<std::thread> ended;
      ended.swap(retired_);
      lock.unlock();
      for (auto& t : ended) t.join();
      lock.lock();
    }
    if (stop_) return;
    if (!measuring) {
      measuring = true;
      windowStart = Clock::now();
      windowCpu = ProcessCpuTime();
    }
    uint64_t finished = finished_;
    timing_ = true;
    watchCv_.wait_for(lock, WaitingLocked() ? kStallTime : kBusyWindow, [&] { return stop_; });
    timing_ = false;
    if (stop_) return;
    bool waiting = WaitingLocked();
    if (waiting && finished_ == finished && mayGrow()) {  // stuck
      SpawnLocked();
      measuring = false;
      continue;
    }
    auto wall = Clock::now() - windowStart;
    if (wall < kBusyWindow) continue;
    double share = static_cast<double>((ProcessCpuTime() - windowCpu).count()) /
                   (static_cast<double>(wall.count()) * cpus_);
    measuring = false;
    if (waiting && share < kBusyShare && mayGrow()) {
      SpawnLocked();
    } else if (share >= kSaturatedShare && beyondMinimum()) {
      // The processors are full: a thread more than needed only takes turns on them.
      surplus_ = 1;
    }
  }
}

bool WorkerPool::WaitReady() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(idleRetire_).count();
  deadline.tv_sec += static_cast<time_t>(wait / 1000000000);
  deadline.tv_nsec += static_cast<long>(wait % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  for (;;) {
    if (sem_clockwait(&ready_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;  // ETIMEDOUT
  }
}

void WorkerPool::RetireLocked() {
  auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  watchCv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (sem_trywait(&ready_) != 0) {
      ++idle_;
      lock.unlock();
      bool got = WaitReady();
      // Idle for a while: what its jobs freed goes back where the heap release finds it.
      if (!got) ReleaseThreadHeapCache();
      lock.lock();
      --idle_;
      if (!got) {
        if (jobs_.empty() && !stop_ && static_cast<int>(threads_.size()) > minThreads_) {
          RetireLocked();
          return;
        }
        continue;
      }
    }
    // A token with no job is one of the end: stopping, and nothing left to run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before sleeping
    lock.lock();
    ++finished_;
    if (surplus_ > 0 && static_cast<int>(threads_.size()) > minThreads_) {
      --surplus_;
      RetireLocked();
      return;
    }
  }
}

}  // namespace velto::httpserver::internal
