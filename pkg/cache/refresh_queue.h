// RefreshQueue: the bounded queue of background refreshes and the workers that run them.
//
//   RefreshQueue queue(/*capacity=*/1000, /*workers=*/10);
//   if (!queue.Push(ctx, [=] { Reload(key); })) { /* ctx ended while the queue was full */ }
//
// Tasks run in the order they were queued, each on one worker; workers run in parallel.
// Thread-safe. The destructor stops the workers and joins them: a task that is running
// completes, tasks still queued are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/context.h"

namespace velto::cache {

class RefreshQueue {
 public:
  RefreshQueue(size_t capacity, size_t workers);
  ~RefreshQueue();
  RefreshQueue(const RefreshQueue&) = delete;
  RefreshQueue& operator=(const RefreshQueue&) = delete;

  // Queues `task`, waiting while the queue is full. Gives up, without queueing, when `ctx`
  // ends first or the queue is shutting down; returns whether the task was queued.
  bool Push(const Context& ctx, std::function<void()> task);

  // Tasks queued or running: a task counts from its Push until it has returned.
  size_t Pending() const;

 private:
  void Work();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t running_ = 0;                       // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace velto::cache
