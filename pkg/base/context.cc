#include "pkg/base/context.h"

#include <algorithm>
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

// The cancellation state shared by a cancellable context and the values derived from it.
//
// A deadline costs nothing until something has to be told about it: Done, Err and Cause compare
// the clock with it, a waiter sleeps until it at most, and only a callback (AfterFunc) registers
// the state with the timer thread, which then cancels it on time. Children hang in an intrusive
// list of their parent, so deriving allocates the one node and takes the parent's lock once.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<SteadyTime> deadline)
      : parent_(std::move(parent)),
        deadline_(deadline.value_or(SteadyTime::max())),
        hasDeadline_(deadline.has_value()) {}
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();

  std::optional<SteadyTime> deadline() const {
    if (!hasDeadline_) return std::nullopt;
    return deadline_;
  }

  bool Done() const { return done_.load(std::memory_order_acquire) || Expired(); }

  Error Err() const {
    if (!done_.load(std::memory_order_acquire) && !Expired()) return Error();
    std::lock_guard lock(mu_);
    // A deadline that passed before anyone cancelled is what ended the context: Cancel decides
    // the same under this lock, so a reader never sees the error change.
    return done_.load(std::memory_order_relaxed) ? err_ : DeadlineExceeded();
  }
  Error Cause() const {
    if (!done_.load(std::memory_order_acquire) && !Expired()) return Error();
    std::lock_guard lock(mu_);
    return done_.load(std::memory_order_relaxed) ? cause_ : DeadlineExceeded();
  }

  // Cancels this state and its children; the first call wins.
  void Cancel(Error err, Error cause);

  bool WaitUntil(std::optional<SteadyTime> t) const {
    std::unique_lock lock(mu_);
    // The waiter sleeps until the deadline at most and sees it by the clock: no timer needed.
    if (hasDeadline_ && (!t || deadline_ < *t)) t = deadline_;
    auto done = [&] { return done_.load(std::memory_order_relaxed) || Expired(); };
    if (!t) {
      Cv().wait(lock, done);
      return true;
    }
    return Cv().wait_until(lock, *t, done);
  }

  // Registers `fn`; runs it at once (and returns 0) when the state is already done.
  uint64_t AddCallback(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed) && !Expired()) {
        if (hasDeadline_ && timerId_ == 0) Arm();
        uint64_t id = ++nextId_;
        callbacks_.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // True when the callback was still listed: it never runs. Otherwise it has run, or is
  // running and has finished when this returns, unless it runs on this very thread (Stop from
  // inside it, or from something it calls), where waiting would never end.
  bool RemoveCallback(uint64_t id) {
    std::function<void()> removed;  // destroyed after unlocking: see below
    {
      std::unique_lock lock(mu_);
      auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                             [id](const auto& c) { return c.first == id; });
      if (it != callbacks_.end()) {
        removed = std::move(it->second);
        callbacks_.erase(it);
      } else {
        if (runningCallback_ == id && runningThread_ != std::this_thread::get_id()) {
          Cv().wait(lock, [&] { return runningCallback_ != id; });
        }
        return false;
      }
    }
    // What the callback owns may be the last handle of a child of this state, whose
    // destructor takes mu_.
    removed = nullptr;
    return true;
  }

  // Links this state into its parent's children, or cancels it at once when the parent is
  // done already. Call once, right after construction.
  void Attach();

 private:
  bool Expired() const { return hasDeadline_ && std::chrono::steady_clock::now() >= deadline_; }
  void Arm();  // caller holds mu_
  // Made by the first waiter: most contexts never have one. Caller holds mu_.
  std::condition_variable& Cv() const {
    if (!cv_) cv_ = std::make_unique<std::condition_variable>();
    return *cv_;
  }

  const std::shared_ptr<CancelState> parent_;
  const SteadyTime deadline_;
  const bool hasDeadline_;

  mutable std::mutex mu_;
  mutable std::unique_ptr<std::condition_variable> cv_;  // guarded by mu_; see Cv()
  std::atomic<bool> done_{false};
  Error err_;                      // guarded by mu_
  Error cause_;                    // guarded by mu_
  uint64_t nextId_ = 0;            // guarded by mu_
  uint64_t timerId_ = 0;           // guarded by mu_; non-zero once registered with the timer
  uint64_t runningCallback_ = 0;   // guarded by mu_
  std::thread::id runningThread_;  // guarded by mu_
  // In the order they were added; a context has few, so a list beats a hash table.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;  // guarded by mu_
  CancelState* firstChild_ = nullptr;                                  // guarded by mu_
  // This state's place among its parent's children; guarded by the parent's mu_.
  CancelState* prevSibling_ = nullptr;
  CancelState* nextSibling_ = nullptr;
  bool linked_ = false;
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
    uint64_t id = ++nextId_;
    queue_.emplace(std::make_pair(when, id), std::move(state));
    if (!threadStarted_) {
      threadStarted_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The thread looks at the queue again by itself at wakeAt_; only an earlier deadline
    // needs to wake it.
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
  uint64_t nextId_ = 0;
  bool threadStarted_ = false;
  // When the thread looks at the queue next: max while it waits for an addition, min while
  // it is awake. Guarded by mu_.
  SteadyTime wakeAt_ = SteadyTime::max();
};

void CancelState::Arm() { timerId_ = DeadlineTimer::Get().Add(deadline_, weak_from_this()); }

void CancelState::Attach() {
  if (!parent_) return;
  Error err, cause;
  {
    std::lock_guard lock(parent_->mu_);
    if (!parent_->done_.load(std::memory_order_relaxed)) {
      nextSibling_ = parent_->firstChild_;
      if (nextSibling_) nextSibling_->prevSibling_ = this;
      parent_->firstChild_ = this;
      linked_ = true;
      return;
    }
    err = parent_->err_;
    cause = parent_->cause_;
  }
  Cancel(std::move(err), std::move(cause));
}

CancelState::~CancelState() {
  if (timerId_ != 0) DeadlineTimer::Get().Remove(deadline_, timerId_);
  if (parent_) {
    // A parent cancelling right now has unlinked us already (it could not keep us alive).
    std::lock_guard lock(parent_->mu_);
    if (linked_) {
      if (prevSibling_) {
        prevSibling_->nextSibling_ = nextSibling_;
      } else {
        parent_->firstChild_ = nextSibling_;
      }
      if (nextSibling_) nextSibling_->prevSibling_ = prevSibling_;
    }
  }
}

void CancelState::Cancel(Error err, Error cause) {
  std::vector<std::shared_ptr<CancelState>> children;
  std::condition_variable* waked = nullptr;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    if (Expired() && err != DeadlineExceeded()) {
      // The deadline came first; Err has been reporting it already.
      err = DeadlineExceeded();
      cause = Error();
    }
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    for (CancelState* c = firstChild_; c != nullptr; c = c->nextSibling_) {
      c->linked_ = false;
      // A child whose last handle is gone is being destroyed: it needs no cancelling.
      if (auto alive = c->weak_from_this().lock()) children.push_back(std::move(alive));
    }
    firstChild_ = nullptr;
    done_.store(true, std::memory_order_release);
    waked = cv_.get();  // made under mu_ and kept until destruction
  }
  if (waked) waked->notify_all();
  for (auto& child : children) child->Cancel(err_, cause_);
  children.clear();
  // The callbacks stay listed until each one's turn, so that a Stop meanwhile either takes
  // one out before it runs or finds it running and waits for it. Nothing is added once done.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (callbacks_.empty()) break;
      runningCallback_ = callbacks_.front().first;
      runningThread_ = std::this_thread::get_id();
      fn = std::move(callbacks_.front().second);
      callbacks_.erase(callbacks_.begin());
    }
    fn();
    // Destroyed before a waiting Stop returns (it may own what the caller frees next), and
    // without mu_ (it may own the last handle of a child of this state).
    fn = nullptr;
    {
      std::lock_guard lock(mu_);
      runningCallback_ = 0;
      runningThread_ = std::thread::id();
      waked = cv_.get();
    }
    if (waked) waked->notify_all();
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

bool Context::Done() const { return cancel_ && cancel_->Done(); }
Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }
Error Context::Cause() const { return cancel_ ? cancel_->Cause() : Error(); }

std::optional<SteadyTime> Context::Deadline() const {
  return cancel_ ? cancel_->deadline() : std::nullopt;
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
  // A parent deadline no later than ours already bounds us; without one of our own we keep
  // the parent's, so that Done and waiters see it by the clock.
  std::optional<SteadyTime> parentDeadline = parent.Deadline();
  if (!deadline || (parentDeadline && *parentDeadline <= *deadline)) deadline = parentDeadline;
  auto state = std::make_shared<internal::CancelState>(parent.cancel_state(), deadline);
  state->Attach();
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
