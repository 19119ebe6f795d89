// WaitGroup: waits for a set of owned tasks to finish.
//
//   WaitGroup wg;
//   wg.Add(1);
//   std::thread([&] { Work(); wg.Done(); }).detach();
//   wg.Wait();
//
// Owned background loops use std::jthread members and stop them in the owner's destructor;
// WaitGroup is for counting work whose threads are not members. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto {

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when the count reached zero before the time-out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace velto
