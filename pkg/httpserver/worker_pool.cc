#include "pkg/httpserver/worker_pool.h"

#include <algorithm>

namespace velto::httpserver::internal {

WorkerPool::WorkerPool(int minThreads, int maxThreads)
    : maxThreads_(std::max(1, std::max(minThreads, maxThreads))) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < std::max(1, minThreads); ++i) SpawnLocked();
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::SpawnLocked() {
  threads_.emplace_back([this] { Loop(); });
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // More queued jobs than sleeping threads to take them: grow while allowed.
    if (jobs_.size() > static_cast<size_t>(idle_) &&
        static_cast<int>(threads_.size()) < maxThreads_ && !stop_) {
      SpawnLocked();
    }
  }
  cv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (jobs_.empty() && !stop_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before sleeping
    lock.lock();
  }
}

}  // namespace velto::httpserver::internal
