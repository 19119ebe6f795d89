// A circuit breaker for calls to a downstream service.
//
//   circuitbreaker::CB<Rows> breaker("clickhouse_insert", circuitbreaker::WithTripThreshold(5));
//   Result<Rows> rows = breaker.Do(ctx, [&](const Context& c) { return Insert(c, batch); });
//   if (errors::Is(rows.error(), circuitbreaker::ErrTripped())) { ... }  // refused at once
//
// Closed, it lets every call through and counts outcomes per counting period; when the
// failures of one period reach the trip threshold it opens and refuses calls at once.
// After the open period the next call finds it half-open: it admits up to maxRequests
// calls per counting period, and that many consecutive successes close it. A failure in
// half-open state does not reopen it; it only clears the run of successes. Each admission
// check is counted in velto_circuitbreaker_requests_total by breaker and state.
//
// Thread-safe: one lock covers admission and recording; the guarded call runs outside it,
// so calls admitted together may run together.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"
#include "pkg/circuitbreaker/metrics/metrics.h"
#include "pkg/clock/clock.h"
#include "pkg/logger/logger.h"

namespace velto::circuitbreaker {

using State = std::string_view;
inline constexpr State Closed = "closed";
inline constexpr State Open = "open";
inline constexpr State HalfOpen = "halfopen";

// The breaker's refusals, returned unwrapped so callers compare them with errors::Is.
const Error& ErrTripped();          // "circuit breaker is open"
const Error& ErrTooManyRequests();  // "too many requests during half open state"

inline constexpr int kDefaultMaxRequests = 10;
inline constexpr Duration kDefaultCyclicPeriod = std::chrono::seconds(5);
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(60);
inline constexpr int kDefaultTripThreshold = 5;

struct Config {
  std::string name;
  int maxRequests = kDefaultMaxRequests;
  Duration cyclicPeriod = kDefaultCyclicPeriod;
  Duration timeout = kDefaultTimeout;
  std::function<bool(const Error&)> isDownstreamError = [](const Error& e) { return !e.IsNil(); };
  int tripThreshold = kDefaultTripThreshold;
  clock::Clock* clock = nullptr;  // null: the real clock
};

using applyConfig = std::function<void(Config&)>;
inline applyConfig WithMaxRequests(int n) {
  return [n](Config& c) { c.maxRequests = n; };
}
inline applyConfig WithCyclicPeriod(Duration d) {
  return [d](Config& c) { c.cyclicPeriod = d; };
}
inline applyConfig WithTimeout(Duration d) {
  return [d](Config& c) { c.timeout = d; };
}
inline applyConfig WithTripThreshold(int n) {
  return [n](Config& c) { c.tripThreshold = n; };
}
// The source of time; `clock` must outlive the breaker. For tests that steer time.
inline applyConfig WithClock(clock::Clock& clock) {
  return [&clock](Config& c) { c.clock = &clock; };
}

template <class T>
class CB {
 public:
  template <class... Opts>
  explicit CB(std::string name, Opts&&... opts) {
    config_.name = std::move(name);
    (applyConfig(std::forward<Opts>(opts))(config_), ...);
    if (config_.clock == nullptr) config_.clock = &realClock_;
    resetCountersAt_ = config_.clock->Now() + config_.cyclicPeriod;
  }
  CB(const CB&) = delete;
  CB& operator=(const CB&) = delete;

  // Runs `fn` when the breaker admits the call and records its outcome; refused calls
  // return ErrTripped() or ErrTooManyRequests() without running `fn`. The result of `fn`
  // passes through unchanged.
  Result<T> Do(const Context& ctx, const std::function<Result<T>(const Context&)>& fn) {
    if (Error refused = Admit()) return refused;
    Result<T> result = fn(ctx);
    Record(result.error());
    return result;
  }

  // The current state (for tests and diagnostics).
  State state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  Error Admit() {
    std::lock_guard lock(mu_);
    auto now = config_.clock->Now();
    if (now > resetCountersAt_) {
      requests_ = successes_ = failures_ = consecutiveSuccesses_ = consecutiveFailures_ = 0;
      resetCountersAt_ = now + config_.cyclicPeriod;
    }
    if (state_ == Open && now > resetStateAt_) state_ = HalfOpen;
    metrics::RequestsTotal.WithLabelValues(config_.name, std::string(state_)).Increment();
    if (state_ == Open) return ErrTripped();
    logger::Debug("circuit breaker state", "state", std::string(state_), "requests", requests_,
                  "maxRequests", config_.maxRequests);
    if (state_ == HalfOpen && requests_ >= config_.maxRequests) return ErrTooManyRequests();
    return Error();
  }

  void Record(const Error& err) {
    std::lock_guard lock(mu_);
    ++requests_;
    if (config_.isDownstreamError(err)) {
      ++failures_;
      ++consecutiveFailures_;
      consecutiveSuccesses_ = 0;
    } else {
      ++successes_;
      ++consecutiveSuccesses_;
      consecutiveFailures_ = 0;
    }
    if (state_ == Closed && failures_ >= config_.tripThreshold) {
      state_ = Open;
      resetStateAt_ = config_.clock->Now() + config_.timeout;
    } else if (state_ == HalfOpen && consecutiveSuccesses_ >= config_.maxRequests) {
      state_ = Closed;
    }
  }

  mutable std::mutex mu_;
  Config config_;
  clock::RealClock realClock_;
  State state_ = Closed;          // guarded by mu_
  clock::Time resetCountersAt_;   // guarded by mu_
  clock::Time resetStateAt_;      // guarded by mu_
  int requests_ = 0;              // guarded by mu_
  int successes_ = 0;             // guarded by mu_
  int failures_ = 0;              // guarded by mu_
  int consecutiveSuccesses_ = 0;  // guarded by mu_
  int consecutiveFailures_ = 0;   // guarded by mu_
};

// A breaker named `name` (the `service` label of its metric) with the defaults, then the
// options applied in order.
template <class T, class... Opts>
std::unique_ptr<CB<T>> New(std::string name, Opts&&... opts) {
  return std::make_unique<CB<T>>(std::move(name), std::forward<Opts>(opts)...);
}

}  // namespace velto::circuitbreaker
