/*
 * Runs a function on its own thread at a fixed interval until stopped. Every starts the thread and
 * returns a closure that ends it; both hold the same Loop through a shared_ptr, so it outlives
 * whichever finishes first. The stopped flag, guarded by mu, carries the signal from the closure
 * to the thread.
 */
#include "pkg/repeat/repeat.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/panic.h"
#include "pkg/prometheus/metrics/metrics.h"

namespace velto::repeat {
namespace {

struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  std::once_flag stopOnce;
  std::thread thread;

  ~Loop() {
    // The thread holds the last reference when it ends after a stop from inside a run.
    if (thread.joinable()) thread.detach();
  }
};

void RunOnce(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    prommetrics::PanicsTotal.WithLabelValues(kPanicCaller, kPanicPath).Increment();
  }
}

}  // namespace

std::function<void()> Every(Duration interval, std::function<void()> fn) {
  if (interval <= Duration::zero()) Panic("repeat.Every: non-positive interval");
  auto loop = std::make_shared<Loop>();
  loop->thread = std::thread([loop, interval, fn = std::move(fn)] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + interval;
    while (true) {
      RunOnce(fn);
      std::unique_lock lock(loop->mu);
      if (loop->stopped) return;
      // Ticks that passed during the run collapse into one immediate run.
      auto now = Clock::now();
      if (now >= next) {
        // With a 10 ms interval, next at 10 and now at 35, missed is 25/10 + 1 = 3 and next
        // becomes 40: one run follows at once, and the original tick grid is kept.
        auto missed = (now - next) / interval + 1;
        next += missed * interval;
        continue;
      }
      if (loop->cv.wait_until(lock, next, [&] { return loop->stopped; })) return;
      next += interval;
    }
  });
  return [loop] {
    std::call_once(loop->stopOnce, [&] {
      {
        // Setting the flag under mu keeps it from falling between the waiter's check and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(loop->mu);
        loop->stopped = true;
      }
      loop->cv.notify_all();
      // A thread cannot join itself, so a stop from within the function detaches instead.
      if (loop->thread.get_id() == std::this_thread::get_id()) {
        loop->thread.detach();
      } else {
        loop->thread.join();
      }
    });
  };
}

}  // namespace velto::repeat
