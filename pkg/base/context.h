// Context: cancellation with a cause, a deadline and typed values, passed first to every
// call that may block or wait.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err();  // cancelled
//   cancel();
//
// A Context is a cheap handle (one shared pointer); deriving one allocates one node.
// Thread-safe: every member may be called from any thread. A derived context is cancelled
// when its parent is, when its cancel function runs, or when its deadline passes. A deadline
// costs nothing until something watches it: Done, Err and waiters compare it with the clock
// (waiting never spins), and a callback registered with AfterFunc puts it on the process-wide
// timer thread, which cancels the context on time. Cancel functions are
// idempotent; a context whose handles are all gone detaches itself from its parent, so
// forgetting to cancel leaks nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/panic.h"

namespace velto {

using SteadyTime = std::chrono::steady_clock::time_point;

// The errors a cancelled context reports: "context canceled" and
// "context deadline exceeded". Compare with errors::Is.
const Error& Canceled();
const Error& DeadlineExceeded();

namespace internal {
class CancelState;
struct ValueNode;
}  // namespace internal

// A typed key for context values. Define one per value as a constant:
//   inline const ContextKey<Session*> kSessionKey;
// Keys compare by address.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Keeps a callback registered with `Context::AfterFunc`; unregisters it on destruction.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  AfterFuncHandle(AfterFuncHandle&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept;
  ~AfterFuncHandle() { Stop(); }
  // Unregisters the callback. True: it had not started and never will. False: it has run to
  // completion (what it captured destroyed too), waiting for it when another thread is
  // running it right now; called from inside the callback, on its own thread, Stop does not
  // wait for itself. So after Stop returns on any other thread, the callback touches nothing
  // any more. Must not be called while holding a lock the callback takes.
  bool Stop();

 private:
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  Context() = default;  // same as Background()

  // True once cancelled.
  bool Done() const;
  // Nil while running; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until done or until `d` has passed; true when done. Never spins.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  // Blocks until done (only for contexts that can be cancelled).
  void Wait() const;

  // Runs `fn` once, on the cancelling thread, when the context is done (at once, on this
  // thread, when it already is: do not hold a lock `fn` takes). The callback must be short and
  // must not block.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // The value stored under `key` by the nearest WithValue, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

  // Internal: for the derivation functions below.
  Context(std::shared_ptr<internal::CancelState> cancel,
          std::shared_ptr<const internal::ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}
  const std::shared_ptr<internal::CancelState>& cancel_state() const { return cancel_; }
  const std::shared_ptr<const internal::ValueNode>& value_nodes() const { return values_; }

 private:
  const void* FindValue(const void* key) const;

  std::shared_ptr<internal::CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const internal::ValueNode> values_;
};

// Cancels its context with a cause (nil cause means Canceled()). Copyable; idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> s) : state_(std::move(s)) {}
  void operator()() const { Cancel(Error()); }
  void Cancel(Error cause) const;

 private:
  std::shared_ptr<internal::CancelState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, SteadyTime deadline);
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A context that keeps the values of `parent` but is never cancelled by it.
Context WithoutCancel(const Context& parent);

namespace internal {
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace internal

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto node = std::make_shared<internal::ValueNode>(internal::ValueNode{
      &key, std::make_shared<const T>(std::move(value)), parent.value_nodes()});
  return Context(parent.cancel_state(), std::move(node));
}

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(FindValue(&key));
}

}  // namespace velto
