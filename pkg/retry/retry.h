// Bounded retries with backoff.
//
//   auto r = retry::New(retry::Attempts(5),
//                       retry::ShouldRetry([](const Error& e) { return IsTransient(e); }));
//   Error err = r.DoContext(ctx, [&] { return Ping(ctx); });
//   Result<Row> row = retry::DoWithResultContext<Row>(r, ctx, [&] { return Load(ctx); });
//
// Defaults: 3 attempts, a wait of attempt x 100 ms after each failed attempt but the last
// (100 ms, then 200 ms), every error retried. A Retry holds no state between calls and is
// thread-compatible (const calls from many threads are fine).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace velto::retry {

inline constexpr int kDefaultAttempts = 3;
inline constexpr Duration kDefaultBackoffStep = std::chrono::milliseconds(100);

class Retry;
// An option of New.
using Apply = std::function<void(Retry&)>;

class Retry {
 public:
  // Runs `fn` up to the attempt limit until it succeeds. Stops at once on an error the
  // filter refuses. Returns nil, or the last error; with a non-positive attempt limit the
  // error "attempts must be greater than 0" without running `fn`.
  Error Do(const std::function<Error()>& fn) const;

  // As Do, and also: returns the context's error when it has ended before an attempt or
  // during a wait; returns at once an error that is or wraps a cancellation or an expired
  // deadline. Waits on the context, not with the sleep function.
  Error DoContext(const Context& ctx, const std::function<Error()>& fn) const;

 private:
  friend Retry New(std::initializer_list<Apply> opts);
  friend Apply Attempts(int n);
  friend Apply Backoff(std::function<Duration(int attempt)> backoff);
  friend Apply ShouldRetry(std::function<bool(const Error&)> shouldRetry);
  friend Apply Sleep(std::function<void(Duration)> sleep);
  Retry();

  int attempts_;
  std::function<Duration(int)> backoff_;           // attempt just failed (from 1) -> wait
  std::function<bool(const Error&)> shouldRetry_;  // empty: retry every error
  std::function<void(Duration)> sleep_;            // the wait used by Do
};

// A Retry with the defaults, then the options applied in order.
Retry New(std::initializer_list<Apply> opts = {});
template <class... Opts>
Retry New(Opts&&... opts) {
  return New({Apply(std::forward<Opts>(opts))...});
}

Apply Attempts(int n);
Apply Backoff(std::function<Duration(int attempt)> backoff);
Apply ShouldRetry(std::function<bool(const Error&)> shouldRetry);
// Replaces the wait Do uses between attempts (tests record waits instead of sleeping).
Apply Sleep(std::function<void(Duration)> sleep);

// Runs `fn` under DoContext; the value of the successful run, else the error.
template <class T>
Result<T> DoWithResultContext(const Retry& r, const Context& ctx,
                              const std::function<Result<T>()>& fn) {
  std::optional<T> value;
  Error err = r.DoContext(ctx, [&]() -> Error {
    Result<T> got = fn();
    if (!got.ok()) return got.error();
    value.emplace(std::move(got).value());
    return Error();
  });
  if (err) return err;
  return std::move(*value);
}

}  // namespace velto::retry
