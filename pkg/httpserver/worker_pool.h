// WorkerPool: the threads on which request handlers run. Internal to the server.
//
// Starts `minThreads` threads and adds one whenever a job arrives while no thread is idle,
// up to `maxThreads`; beyond that jobs wait in order. Threads live until the pool is
// destroyed, which runs the jobs still queued and joins every thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::httpserver::internal {

class WorkerPool {
 public:
  WorkerPool(int minThreads, int maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  int Threads() const;

 private:
  void Loop();
  void SpawnLocked();

  const int maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
};

}  // namespace velto::httpserver::internal
