#include "pkg/httpserver/worker_pool.h"

#include <time.h>

#include <algorithm>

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
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::SpawnLocked() {
  ++starting_;
  threads_.emplace_back([this] { Loop(); });
}

bool WorkerPool::StarvedLocked() const {
  // A thread still starting takes a job as soon as it runs: it counts as idle.
  return jobs_.size() > static_cast<size_t>(idle_ + starting_) &&
         static_cast<int>(threads_.size()) < maxThreads_;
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
    wakeWatcher = !timing_ && StarvedLocked();
  }
  cv_.notify_one();
  if (wakeWatcher) watchCv_.notify_one();
}

void WorkerPool::WatchLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  // The span over which the processors' use is measured; it restarts whenever no job waits.
  bool measuring = false;
  Clock::time_point windowStart;
  std::chrono::nanoseconds windowCpu{0};
  for (;;) {
    if (!StarvedLocked()) measuring = false;
    watchCv_.wait(lock, [&] { return stop_ || !retired_.empty() || StarvedLocked(); });
    if (!retired_.empty()) {
      std::vector<std::thread> ended;
      ended.swap(retired_);
      lock.unlock();
      for (auto& t : ended) t.join();
      lock.lock();
    }
    if (stop_) return;
    if (!StarvedLocked()) continue;
    if (!measuring) {
      measuring = true;
      windowStart = Clock::now();
      windowCpu = ProcessCpuTime();
    }
    uint64_t finished = finished_;
    timing_ = true;
    watchCv_.wait_for(lock, kStallTime, [&] { return stop_; });
    timing_ = false;
    if (stop_) return;
    if (!StarvedLocked()) continue;
    if (finished_ == finished) {  // stuck
      SpawnLocked();
      measuring = false;
      continue;
    }
    auto wall = Clock::now() - windowStart;
    if (wall < kBusyWindow) continue;
    auto cpu = ProcessCpuTime() - windowCpu;
    if (cpu.count() < kBusyShare * cpus_ * static_cast<double>(wall.count())) SpawnLocked();
    measuring = false;
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    while (jobs_.empty() && !stop_) {
      ++idle_;
      bool timedOut = cv_.wait_for(lock, idleRetire_) == std::cv_status::timeout;
      --idle_;
      if (timedOut && jobs_.empty() && !stop_ && static_cast<int>(threads_.size()) > minThreads_) {
        // Retire: hand this thread's handle to the watcher, which joins it.
        auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
          return t.get_id() == std::this_thread::get_id();
        });
        if (self != threads_.end()) {
          retired_.push_back(std::move(*self));
          threads_.erase(self);
          watchCv_.notify_one();
          return;
        }
      }
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before sleeping
    lock.lock();
    ++finished_;
  }
}

}  // namespace velto::httpserver::internal
