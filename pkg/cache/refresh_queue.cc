#include "pkg/cache/refresh_queue.h"

namespace velto::cache {

RefreshQueue::RefreshQueue(size_t capacity, size_t workers) : capacity_(capacity) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

RefreshQueue::~RefreshQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  for (auto& w : workers_) w.join();
}

bool RefreshQueue::Push(const Context& ctx, std::function<void()> task) {
  AfterFuncHandle wake;  // declared before the lock, so it is stopped after the lock is released
  std::unique_lock lock(mu_);
  if (tasks_.size() >= capacity_ && !stopping_) {
    // Wake this waiter when the caller's context ends. Registered without the lock held,
    // since a context that is already done runs the callback at once.
    lock.unlock();
    wake = ctx.AfterFunc([this] {
      std::lock_guard l(mu_);
      notFull_.notify_all();
    });
    lock.lock();
    notFull_.wait(lock, [&] { return tasks_.size() < capacity_ || stopping_ || ctx.Done(); });
  }
  if (stopping_ || tasks_.size() >= capacity_) return false;
  tasks_.push_back(std::move(task));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

size_t RefreshQueue::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size() + running_;
}

void RefreshQueue::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;  // in the same step, so the task is never counted as neither queued nor running
    }
    notFull_.notify_one();
    try {
      task();
    } catch (...) {
      // A task reports its own failures; a fault inside one must not end the worker.
    }
    task = nullptr;  // what the task holds goes before it counts as done
    std::lock_guard lock(mu_);
    --running_;
  }
}

}  // namespace velto::cache
