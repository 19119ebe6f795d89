// BodyBudget: the memory that request bodies may hold at once, shared by every connection of
// the servers that use it (by default, every server of the process).
//
//   auto budget = std::make_shared<httpserver::BodyBudget>(64 << 20);
//   BodyCharge charge;
//   if (!charge.TryTake(budget, n, BodyClass::kLarge)) {
//     uint64_t ticket = budget->Wait(n, BodyClass::kLarge, [&] { ...post "go on"... });
//     ...
//     if (!budget->Cancel(ticket)) { /* granted meanwhile: the callback runs or ran */ }
//   }
//   charge.Reset();  // when the request and everything built from its body are gone
//
// Who pays when the budget is full is the caller who holds memory, never everyone else:
//
// - A body is charged when its first bytes arrive, not when its head announces it: a head
//   that announces 10 MiB and sends nothing costs the budget nothing.
// - Small bodies (kSmallBodyBytes or less) take their share from the whole budget; large ones
//   may not take the last capacity / kSmallShareDivisor of it. However many large bodies are
//   under way, a small request finds room unless small requests themselves fill that share.
//   Each class waits in a queue of its own, first come, first served.
// - A large body reserves what it announced (a chunked one, the body limit, once it outgrows
//   the small share) and never waits while it holds a share of the large class; a chunked
//   body that outgrows its small share waits for the large one holding that small share
//   only. Nobody holding a large share ever waits, so waiting cannot deadlock.
// - A reservation whose body does not keep pace (kBodyPaceBytesPerSecond, after
//   kBodyPaceGrace) while others are turned away or queue for room (Contended) lapses: it is
//   cut to what arrived, and from then on the body pays for each read as it comes, or is
//   refused 503 when that finds no room. A body that stalls or trickles cannot sit on room.
//
// A share larger than what its class may take is cut to that, so one body alone always
// passes. What the bodies freed goes back to the system through the process's heap release
// (StartHeapRelease, pkg/base/heap.h), not from here: the request path never waits on it.
//
// Requests the server answers itself for want of room or time (503, 408) are counted in
// `velto_http_body_refusals_total{status}` and logged, one line each, through the server's
// ErrorLog.
//
// Thread-safe. `granted` callbacks run on the thread that gave the room (a worker or a loop),
// after the budget's lock is released; they must only hand the news on (post to a loop).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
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
// each body byte (the body and its parsed document), four bodies of 10 MiB at once besides the
// small share; the rest of the server (threads, caches, pools, buffers) stays well under the
// other 256 MiB of a 512 MiB process.
inline constexpr int64_t kDefaultBodyBudgetBytes = int64_t{256} << 20;
// Bodies of at most this many bytes are small: they may use the share large ones cannot.
inline constexpr uint64_t kSmallBodyBytes = 64 * 1024;
// The last capacity / kSmallShareDivisor of a budget is for small bodies only: 32 MiB of the
// process's budget, a hundred small bodies of the largest size at once under the API's charge.
inline constexpr int64_t kSmallShareDivisor = 8;
// A reserved body keeps its reservation while it arrives at this rate or faster, measured from
// kBodyPaceGrace after the reservation; a body of the API's 10 MiB limit must come at 1 MiB/s
// to beat the read time-out at all.
inline constexpr uint64_t kBodyPaceBytesPerSecond = 256 * 1024;
inline constexpr std::chrono::seconds kBodyPaceGrace{1};
// How often the pace of a reserved body is looked at.
inline constexpr std::chrono::seconds kBodyPaceCheck{1};
// How long a refusal for want of room counts as contention (see Contended).
inline constexpr std::chrono::seconds kBodyContentionMemory{1};

enum class BodyClass : uint8_t { kSmall, kLarge };

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` in bytes, at least 1.
  explicit BodyBudget(int64_t capacity);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of kDefaultBodyBudgetBytes that servers share unless their Config names another.
  static const std::shared_ptr<BodyBudget>& Process();

  int64_t Capacity() const { return capacity_; }
  // The part of the capacity large bodies cannot take.
  int64_t SmallShare() const { return smallShare_; }
  // Bytes taken and not given back, of both classes.
  int64_t Held() const;
  int64_t Held(BodyClass c) const;
  // Requests queued for room, of both classes.
  size_t Waiting() const;
  // `bytes` as a share of class `c`: at least 0, at most what the class may take.
  int64_t Fit(int64_t bytes, BodyClass c) const;

  // Takes Fit(bytes, c) when they fit and nobody of the class waits already; false otherwise
  // (nothing taken). `release`: bytes of the small class the caller holds and gives back in
  // the same step (a body that outgrows the small class), counted as room.
  [[nodiscard]] bool TryTake(int64_t bytes, BodyClass c, int64_t release = 0);
  // Queues for Fit(bytes, c) (giving back `release` as TryTake does); `granted` runs once they
  // are taken for the caller. Returns the ticket for Cancel. Call after TryTake failed (a
  // queue ahead is served first).
  uint64_t Wait(int64_t bytes, BodyClass c, std::function<void()> granted, int64_t release = 0);
  // Leaves the queue: true when the ticket was still waiting (nothing taken, `granted` never
  // runs); false when its bytes were taken already, which the caller then owns and gives back.
  bool Cancel(uint64_t ticket);
  // Gives back bytes of class `c` taken before (by TryTake or a grant).
  void Give(int64_t bytes, BodyClass c);

  // Whether room is short: large bodies wait for it, or a request was turned away for want of
  // it within kBodyContentionMemory. Reservations that do not keep pace lapse only then.
  bool Contended() const;
  // Records a request turned away for want of room (see Contended).
  void NoteRefusal();

 private:
  struct Waiter {
    int64_t bytes;
    int64_t release;
    std::function<void()> granted;
  };
  using Queue = std::map<uint64_t, Waiter>;

  bool FitsLocked(int64_t bytes, BodyClass c, int64_t release) const;
  void TakeLocked(int64_t bytes, BodyClass c, int64_t release);
  // Grants the heads of the queues while they fit, small ones first; the callbacks to run once
  // unlocked.
  void GrantLocked(std::vector<std::function<void()>>& run);
  Queue& QueueOf(BodyClass c) { return c == BodyClass::kSmall ? small_ : large_; }

  const int64_t capacity_;
  const int64_t smallShare_;
  mutable std::mutex mu_;
  int64_t smallHeld_ = 0;     // guarded by mu_
  int64_t largeHeld_ = 0;     // guarded by mu_
  uint64_t nextTicket_ = 1;  // guarded by mu_
  // guarded by mu_. By ticket, so in order of arrival; a map, so that a burst of requests
  // leaving at their time-out costs each a lookup, not a scan of everyone queued.
  Queue small_;
  Queue large_;
  // When (steady-clock nanoseconds) a request was last turned away for want of room.
  std::atomic<int64_t> lastRefusal_{0};
};

// Bytes of a BodyBudget that one request holds, of either class; gives them back when
// destroyed or reset. Movable; confined to the request (one thread at a time).
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::move(o.budget_)),
        small_(std::exchange(o.small_, 0)),
        large_(std::exchange(o.large_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = std::move(o.budget_);
      small_ = std::exchange(o.small_, 0);
      large_ = std::exchange(o.large_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Reset(); }

  int64_t bytes() const { return small_ + large_; }
  int64_t bytes(BodyClass c) const { return c == BodyClass::kSmall ? small_ : large_; }

  // Takes `bytes` of class `c` from `budget` (BodyBudget::TryTake) and holds them.
  [[nodiscard]] bool TryTake(const std::shared_ptr<BodyBudget>& budget, int64_t bytes,
                             BodyClass c) {
    if (!budget->TryTake(bytes, c)) return false;
    Add(budget, budget->Fit(bytes, c), c);
    return true;
  }
  // Lets go of what it holds of class `c` without giving it back: the budget took it back
  // already (the `release` of TryTake and Wait).
  void Forget(BodyClass c) { (c == BodyClass::kSmall ? small_ : large_) = 0; }
  // Holds bytes of class `c` already taken from `budget` (by a grant).
  void Add(const std::shared_ptr<BodyBudget>& budget, int64_t bytes, BodyClass c) {
    budget_ = budget;
    (c == BodyClass::kSmall ? small_ : large_) += bytes;
  }
  // Gives back what it holds of class `c` beyond `keep` bytes.
  void Trim(BodyClass c, int64_t keep) {
    int64_t& held = c == BodyClass::kSmall ? small_ : large_;
    if (budget_ && held > keep) budget_->Give(held - std::max<int64_t>(keep, 0), c);
    held = std::min(held, std::max<int64_t>(keep, 0));
  }
  void Reset() {
    Trim(BodyClass::kSmall, 0);
    Trim(BodyClass::kLarge, 0);
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  int64_t small_ = 0;
  int64_t large_ = 0;
};

}  // namespace velto::httpserver
