/*
 * Runs a fallible function until it succeeds, its error is refused or the attempts run out. New
 * applies the options in order to a default Retry, so a later option overrides an earlier one of
 * its kind. Do and DoContext then only read those settings, and every run keeps its progress in
 * local variables.
 */
#include "pkg/retry/retry.h"

#include <thread>

namespace velto::retry {
namespace {
Error NonPositiveAttempts() { return errors::New("attempts must be greater than 0"); }
}  // namespace

Retry::Retry()
    : attempts_(kDefaultAttempts),
      backoff_([](int attempt) { return attempt * kDefaultBackoffStep; }),
      sleep_([](Duration d) { std::this_thread::sleep_for(d); }) {}

Retry New(std::initializer_list<Apply> opts) {
  Retry r;
  for (const auto& opt : opts) {
    // An empty option is skipped, since calling an empty std::function throws.
    if (opt) opt(r);
  }
  return r;
}

Apply Attempts(int n) {
  return [n](Retry& r) { r.attempts_ = n; };
}
Apply Backoff(std::function<Duration(int)> backoff) {
  return [backoff = std::move(backoff)](Retry& r) { r.backoff_ = backoff; };
}
Apply ShouldRetry(std::function<bool(const Error&)> shouldRetry) {
  return [shouldRetry = std::move(shouldRetry)](Retry& r) { r.shouldRetry_ = shouldRetry; };
}
Apply Sleep(std::function<void(Duration)> sleep) {
  return [sleep = std::move(sleep)](Retry& r) { r.sleep_ = sleep; };
}

Error Retry::Do(const std::function<Error()>& fn) const {
  if (attempts_ <= 0) return NonPositiveAttempts();
  Error err;
  // Counts from 1 because the number is handed to backoff_: the first failure waits one step, the
  // second two.
  for (int i = 1; i <= attempts_; ++i) {
    err = fn();
    if (!err) return Error();
    if (shouldRetry_ && !shouldRetry_(err)) return err;
    if (i < attempts_) sleep_(backoff_(i));
  }
  return err;
}

Error Retry::DoContext(const Context& ctx, const std::function<Error()>& fn) const {
  if (attempts_ <= 0) return NonPositiveAttempts();
  Error err;
  for (int i = 1; i <= attempts_; ++i) {
    if (ctx.Done()) return ctx.Err();
    err = fn();
    if (!err) return Error();
    // Comes before the filter, so no ShouldRetry can cause a context error to be retried.
    if (errors::Is(err, Canceled()) || errors::Is(err, DeadlineExceeded())) return err;
    if (shouldRetry_ && !shouldRetry_(err)) return err;
    if (i < attempts_ && ctx.WaitFor(backoff_(i))) return ctx.Err();
  }
  return err;
}

}  // namespace velto::retry
