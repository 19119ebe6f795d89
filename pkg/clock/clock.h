// Clock: the source of the current time, injected wherever a test must steer time.
//
//   class Cache { public: Cache(clock::Clock& clock); ... };   // clock must outlive the cache
//   clock::RealClock real;               // production
//   clock::TestClock fake;               // tests: fake.Tick(61s) instead of sleeping
//
// Both clocks are thread-safe.
#pragma once

#include <atomic>
#include <chrono>

namespace velto::clock {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// Reads the system clock.
class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

// A real clock.
inline RealClock New() { return RealClock(); }

// Reads the steady clock: for intervals only, its Time is no moment of the calendar. What
// measures how long something took or waited takes this one, so that a change of the system's
// time cannot stretch or shrink it.
class MonotonicClock final : public Clock {
 public:
  Time Now() const override {
    return Time(std::chrono::duration_cast<Time::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  // The process's one instance.
  static MonotonicClock& Process() {
    static MonotonicClock clock;
    return clock;
  }
};

// Stands still until moved by Tick or Set.
class TestClock final : public Clock {
 public:
  // Starts at `start` (by default a fixed moment, 2026-01-01T00:00:00Z).
  explicit TestClock(Time start = Time(std::chrono::seconds(1767225600)))
      : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load(std::memory_order_acquire))); }
  // Moves the clock forward (or back, for a negative duration); returns the new time.
  Time Tick(std::chrono::nanoseconds d) {
    auto delta = std::chrono::duration_cast<Time::duration>(d).count();
    return Time(Time::duration(now_.fetch_add(delta, std::memory_order_acq_rel) + delta));
  }
  void Set(Time t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Time::rep> now_;
};

}  // namespace velto::clock
