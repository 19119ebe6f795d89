#include "pkg/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velto {

const Error& Canceled() {
  static const Error kErr = errors::New("context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr = errors::New("context deadline exceeded");
  return kErr;
}

namespace internal {

class DeadlineTimer;

// The cancellation state shared by a cancellable context and the values derived from it.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::shared_ptr<CancelState> parent) : parent_(std::move(parent)) {}
  ~CancelState();

  bool done() const { return done_.load(std::memory_order_acquire); }

  Error err() const {
    if (!done()) return Error();
    std::lock_guard lock(mu_);
    return err_;
  }
  Error cause() const {
    if (!done()) return Error();
    std::lock_guard lock(mu_);
    return cause_;
  }

  // Cancels this state and its children; the first call wins.
  void Cancel(Error err, Error cause);

  bool WaitUntil(std::optional<SteadyTime> t) const {
    std::unique_lock lock(mu_);
    if (!t) {
      cv_.wait(lock, [&] { return done(); });
      return true;
    }
    return cv_.wait_until(lock, *t, [&] { return done(); });
  }

  uint64_t AddCallback(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        uint64_t id = ++next_id_;
        callbacks_.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool RemoveCallback(uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == id) {
        callbacks_.erase(it);
        return true;
      }
    }
    // The callback may be running right now on the cancelling thread: wait for it, unless
    // this is that thread (a callback that drops the last handle of its own context).
    if (running_thread_ == std::this_thread::get_id()) return false;
    cv_.wait(lock, [&] { return running_callback_ != id; });
    return false;
  }

  void Attach();  // registers with the parent (call once, after construction)

  std::optional<SteadyTime> deadline;
  uint64_t timer_id = 0;

 private:
  friend class DeadlineTimer;
  std::shared_ptr<CancelState> parent_;
  uint64_t parent_callback_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;    // guarded by mu_
  Error cause_;  // guarded by mu_
  uint64_t next_id_ = 0;
  uint64_t running_callback_ = 0;   // guarded by mu_
  std::thread::id running_thread_;  // guarded by mu_
  // In the order they were added; a context has few, so a list beats a hash table.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;  // guarded by mu_
};

// One process-wide thread that fires deadlines in time order.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may be destroyed during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    queue_.emplace(std::make_pair(when, id), std::move(state));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The thread looks at the queue again by itself at wakeAt_; only an earlier deadline
    // needs to wake it. (Request deadlines are mostly removed long before they fire, so
    // most additions come after the one the thread sleeps for.)
    if (when < wakeAt_) {
      wakeAt_ = when;
      cv_.notify_one();
    }
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // Sleeps on past a planned wake time it no longer needs (its deadline was removed):
        // additions before then need no wake-up.
        if (wakeAt_ == SteadyTime::max() || std::chrono::steady_clock::now() >= wakeAt_) {
          wakeAt_ = SteadyTime::max();
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wakeAt_);
        }
        continue;
      }
      auto first = queue_.begin();
      SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        wakeAt_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      wakeAt_ = SteadyTime::min();  // awake: every addition is seen on the next turn
      auto state = first->second.lock();
      queue_.erase(first);
      lock.unlock();
      if (state) state->Cancel(DeadlineExceeded(), Error());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<CancelState>> queue_;
  uint64_t next_id_ = 0;
  bool thread_started_ = false;
  // When the thread looks at the queue next: max while it waits for an addition, min while
  // it is awake. Guarded by mu_.
  SteadyTime wakeAt_ = SteadyTime::max();
};

void CancelState::Attach() {
  if (!parent_) return;
  std::weak_ptr<CancelState> self = weak_from_this();
  parent_callback_ = parent_->AddCallback([self] {
    if (auto s = self.lock()) {
      s->Cancel(s->parent_->err(), s->parent_->cause());
    }
  });
}

CancelState::~CancelState() {
  if (timer_id != 0 && deadline) DeadlineTimer::Get().Remove(*deadline, timer_id);
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

void CancelState::Cancel(Error err, Error cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    callbacks.swap(callbacks_);
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) {
    {
      std::lock_guard lock(mu_);
      running_callback_ = id;
      running_thread_ = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu_);
      running_callback_ = 0;
      running_thread_ = std::thread::id();
    }
    cv_.notify_all();
  }
}

}  // namespace internal

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

bool AfterFuncHandle::Stop() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return false;
  }
  bool removed = state_->RemoveCallback(id_);
  state_.reset();
  id_ = 0;
  return removed;
}

Context Context::Background() { return Context(); }

bool Context::Done() const { return cancel_ && cancel_->done(); }
Error Context::Err() const { return cancel_ ? cancel_->err() : Error(); }
Error Context::Cause() const { return cancel_ ? cancel_->cause() : Error(); }

std::optional<SteadyTime> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return cancel_->WaitUntil(t);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Wait() const {
  if (!cancel_) Panic("Wait on a context that can never be cancelled");
  cancel_->WaitUntil(std::nullopt);
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  if (!cancel_) return AfterFuncHandle();
  uint64_t id = cancel_->AddCallback(std::move(fn));
  if (id == 0) return AfterFuncHandle();
  return AfterFuncHandle(cancel_, id);
}

const void* Context::FindValue(const void* key) const {
  for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::Cancel(Error cause) const {
  if (state_) state_->Cancel(Canceled(), std::move(cause));
}

namespace {
ContextWithCancel Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  // A parent deadline earlier than ours already bounds us.
  if (deadline && parent.Deadline() && *parent.Deadline() <= *deadline) deadline.reset();
  auto state = std::make_shared<internal::CancelState>(parent.cancel_state());
  if (!deadline && parent.cancel_state()) state->deadline = parent.cancel_state()->deadline;
  state->Attach();
  if (deadline) {
    state->deadline = deadline;
    if (std::chrono::steady_clock::now() >= *deadline) {
      state->Cancel(DeadlineExceeded(), Error());
    } else {
      state->timer_id = internal::DeadlineTimer::Get().Add(*deadline, state);
    }
  }
  return ContextWithCancel{Context(state, parent.value_nodes()), CancelFunc(state)};
}
}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return Derive(parent,
                std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.value_nodes()); }

}  // namespace velto
