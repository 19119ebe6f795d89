// BodyBudget: the memory that request bodies may hold at once, shared by every connection of
// the servers that use it (by default, every server of the process).
//
//   auto budget = std::make_shared<httpserver::BodyBudget>(64 << 20);
//   if (!budget->TryTake(n)) {
//     uint64_t ticket = budget->Wait(n, [&] { ...post "go on" to the connection's loop... });
//     ...
//     if (!budget->Cancel(ticket)) { /* granted meanwhile: the callback runs or ran */ }
//   }
//   budget->Give(n);  // when the request and everything built from its body are gone
//
// A request with a body takes its share before the server reads the body, and gives it back
// when the request is over (the answer written, the handler's copies and parses gone). When
// the budget cannot take a share, the request waits its turn, first come, first served,
// without the server reading its body; a share that does not come before the request's read
// time-out is answered 503 (see server.h). A share larger than the whole budget is cut to the
// budget, so one request alone always passes.
//
// What the bodies freed goes back to the system through the process's heap release
// (StartHeapRelease, pkg/base/heap.h), not from here: the request path never waits on it.
//
// Requests the server answers itself for want of time (503 here, 408 for a body that did not
// arrive in time) are counted in `velto_http_body_refusals_total{status}` and logged, one
// line each, through the server's ErrorLog.
//
// Thread-safe. `granted` callbacks run on the thread that gave the room (a worker or a loop),
// after the budget's lock is released; they must only hand the news on (post to a loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::httpserver {

// The process's budget for request bodies: 256 MiB. Under the API's charge of five bytes for
// each body byte (the body and its parsed document), five bodies of 10 MiB at once; the rest
// of the server (threads, caches, pools, buffers) stays well under the other 256 MiB of a
// 512 MiB process.
inline constexpr int64_t kDefaultBodyBudgetBytes = int64_t{256} << 20;

class BodyBudget {
 public:
  // `capacity` in bytes, at least 1.
  explicit BodyBudget(int64_t capacity);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of kDefaultBodyBudgetBytes that servers share unless their Config names another.
  static const std::shared_ptr<BodyBudget>& Process();

  int64_t Capacity() const { return capacity_; }
  // Bytes taken and not given back.
  int64_t Held() const;
  // Requests queued for room.
  size_t Waiting() const;
  // `bytes` as a share: at least 0, at most the capacity.
  int64_t Fit(int64_t bytes) const;

  // Takes Fit(bytes) when they fit and nobody waits already; false otherwise (nothing taken).
  [[nodiscard]] bool TryTake(int64_t bytes);
  // Queues for Fit(bytes); `granted` runs once they are taken for the caller. Returns the
  // ticket for Cancel. Call after TryTake failed (a queue ahead is served first).
  uint64_t Wait(int64_t bytes, std::function<void()> granted);
  // Leaves the queue: true when the ticket was still waiting (nothing taken, `granted` never
  // runs); false when its bytes were taken already, which the caller then owns and gives back.
  bool Cancel(uint64_t ticket);
  // Gives back bytes taken before (by TryTake or a grant).
  void Give(int64_t bytes);

 private:
  struct Waiter {
    int64_t bytes;
    std::function<void()> granted;
  };

  // Grants the head of the queue while it fits; the callbacks to run once unlocked.
  void GrantLocked(std::vector<std::function<void()>>& run);

  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t held_ = 0;          // guarded by mu_
  uint64_t nextTicket_ = 1;  // guarded by mu_
  // guarded by mu_. By ticket, so in order of arrival; a map, so that a burst of requests
  // leaving at their time-out costs each a lookup, not a scan of everyone queued.
  std::map<uint64_t, Waiter> queue_;
};

// Bytes of a BodyBudget that one request holds; gives them back when destroyed or reset.
// Movable; confined to the request (one thread at a time).
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(std::shared_ptr<BodyBudget> budget, int64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Reset(); }

  int64_t bytes() const { return bytes_; }
  // Adds bytes already taken from `budget` (the one this charge holds, if any).
  void Add(const std::shared_ptr<BodyBudget>& budget, int64_t bytes) {
    budget_ = budget;
    bytes_ += bytes;
  }
  void Reset() {
    if (budget_ && bytes_ > 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  int64_t bytes_ = 0;
};

}  // namespace velto::httpserver
