// BodyBudget: the memory that requests make the server hold at once (their heads, bodies and
// answers not yet written), shared by every connection of the servers that use it (by default,
// every server of the process). Its name is older than its reach: it began with bodies.
//
//   auto budget = std::make_shared<httpserver::BodyBudget>(64 << 20);
//   if (!budget->TryTake(n, BodyClass::kLarge)) {
//     uint64_t ticket = budget->Wait(n, BodyClass::kLarge, [&] { ...post "go on"... });
//     ...
//     if (!budget->Cancel(ticket)) { /* granted meanwhile: the callback runs or ran */ }
//   }
//   budget->Give(n, BodyClass::kLarge);  // when the request and all built from it are gone
//
// Who pays when the budget is full is the caller who holds memory, never everyone else
// (intake.h charges each connection for what it makes the server hold):
//
// - Bytes are charged as they arrive, with a small read-ahead, never as announced: a head that
//   announces 10 MiB and sends one byte costs the budget two.
// - A large body begins only when a claim on room for all of it fits beside the claims of those
//   under way, under HighWater (Claimed): they are read through one after another rather than
//   all a little. A claim is not memory held; it goes back with the body's charge when its
//   request is over (its handler done), or when the body lapses.
// - Small requests (a body of kSmallBodyBytes or less, heads, answers) take their share from
//   the whole budget; large bodies may not take the last capacity / kSmallShareDivisor of it.
//   However many large bodies are under way, a small request finds room unless small requests
//   themselves fill that share. Each class waits in a queue of its own, the oldest body first
//   (a body keeps its place from its first charge), so bodies are read through one after
//   another rather than all a little.
// - A body that does not keep pace (kBodyPaceBytesPerSecond, after kBodyPaceGrace) while others
//   are turned away or queue for room (Contended) lapses: its read-ahead goes back, and from
//   then on each read pays for itself, or is refused 503 when that finds no room.
// - Past the high-water mark (HighWater), the connections that hold the most and are behind
//   pace are reset (Relieve), counted in `velto_http_overload_resets_total`.
//
// A share larger than what its class may take is cut to that, so one body alone always
// passes. What the requests freed goes back to the system through the process's heap release
// (StartHeapRelease, pkg/base/heap.h), not from here: the request path never waits on it.
//
// Requests the server answers itself for want of room or time (503, 408) are counted in
// `velto_http_body_refusals_total{status}` and logged, one line each, through the server's
// ErrorLog.
//
// Thread-safe. `granted` callbacks and holders' resets run on the thread that gave the room or
// asked for it (a worker or a loop), after the budget's lock is released; they must only hand
// the news on (post to a loop).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/clock/clock.h"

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
// A body holds what arrived and as much again, at most this far ahead of it: a take for each
// read is saved, and no body holds much it has not received.
inline constexpr uint64_t kBodyReadAheadBytes = 16 * 1024;
// A body keeps its read-ahead and its right to wait for room while it arrives at this rate or
// faster, measured over each kBodyPaceCheck from kBodyPaceGrace after its first bytes; a body
// of the API's 10 MiB limit must come at 1 MiB/s to beat the read time-out at all.
inline constexpr uint64_t kBodyPaceBytesPerSecond = 256 * 1024;
inline constexpr std::chrono::seconds kBodyPaceGrace{1};
// How often the pace of a body is looked at.
inline constexpr std::chrono::seconds kBodyPaceCheck{1};
// How long a refusal for want of room counts as contention (see Contended).
inline constexpr std::chrono::seconds kBodyContentionMemory{1};
// Bytes a connection must hold to be reset past the high-water mark: the largest small body
// (or a 64th of a smaller budget). Below it a reset frees too little to matter, and honest
// small requests are never chosen.
inline constexpr int64_t kOverloadMinHeldBytes = int64_t{kSmallBodyBytes};
// A connection whose request waits for room is reset past the high-water mark only once it has
// moved nothing for this long: long enough that a body whose client stalled meanwhile has
// lapsed (kBodyPaceCheck) and goes first.
inline constexpr std::chrono::seconds kOverloadWaitBeforeReset{2};
// Overload resets are reported on the error log in one line per interval at most.
inline constexpr std::chrono::seconds kOverloadReportInterval{10};

enum class BodyClass : uint8_t { kSmall, kLarge };

class BodyBudget {
 public:
  // One connection's part in the budget, as Relieve sees it; intake.h keeps it up to date.
  struct Holder {
    // Bytes of the budget it holds that a reset would free: heads, bodies being read, answers
    // not yet written.
    std::atomic<int64_t> held{0};
    // Bytes of the budget its requests' handlers hold (bodies handed to them): a reset would
    // not free them before the handler returns.
    std::atomic<int64_t> handled{0};
    std::atomic<uint64_t> progress{0};         // bytes it moved (read or written), ever
    std::atomic<int64_t> since{0};             // clock nanoseconds: when it began to hold
    std::atomic<uint64_t> progressAtSince{0};  // `progress` then
    std::atomic<int64_t> movedAt{0};           // clock nanoseconds: when it last moved a byte
    // Asks its connection (from any thread) to reset the request that holds the most;
    // `report`: resets the connection logs in one line, 0 for none (kOverloadReportInterval).
    std::function<void(uint64_t report)> reset;
    std::atomic<bool> waiting{false};    // a request of it waits for room
    std::atomic<bool> beginning{false};  // ... to begin a large body (a claim)
    std::atomic<bool> lapsed{false};   // a body of it lapsed since it began to hold
    bool resetting = false;  // guarded by the budget's mu_; asked, and not yet Relieved
    size_t slot = 0;         // guarded by the budget's mu_; its place in the register
  };

  // `capacity` in bytes, at least 1. `clock` (for contention and pace) must outlive the
  // budget.
  explicit BodyBudget(int64_t capacity, clock::Clock& clock = clock::MonotonicClock::Process());
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of kDefaultBodyBudgetBytes that servers share unless their Config names another.
  static const std::shared_ptr<BodyBudget>& Process();

  int64_t Capacity() const { return capacity_; }
  // The part of the capacity large bodies cannot take.
  int64_t SmallShare() const { return smallShare_; }
  // Held past this, and somebody wanting more, the connections that hold the most for the
  // least progress are reset: all that large bodies may take.
  int64_t HighWater() const { return capacity_ - smallShare_; }
  clock::Clock& clock() const { return clock_; }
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
  // `claim`: a large body's first take also claims room for all of it (see Claimed).
  [[nodiscard]] bool TryTake(int64_t bytes, BodyClass c, int64_t release = 0, int64_t claim = 0);
  // Queues for Fit(bytes, c) (giving back `release` as TryTake does); `granted` runs once they
  // are taken for the caller (at once, when it is the head of its queue and they fit). Returns
  // the ticket for Cancel. Call after TryTake failed. The queue is served in the order of
  // `order` (0: the ticket's), then of arrival: a body that waits again passes its first
  // ticket (NextOrder), so that the oldest bodies are read through first rather than all a
  // little.
  uint64_t Wait(int64_t bytes, BodyClass c, std::function<void()> granted, int64_t release = 0,
                uint64_t order = 0, int64_t claim = 0);
  // Room claimed by the large bodies being read or handled: a large body begins only when the
  // claims and its own (the whole body's cost) fit under HighWater, so that the large bodies
  // under way can be read through rather than all a little. A claim is not memory held: it
  // goes back with the body's charge when its request is over, or when the body lapses
  // (Unclaim).
  int64_t Claimed() const;
  void Unclaim(int64_t claim);
  // A place in the queues' order, for a body that may wait more than once.
  uint64_t NextOrder();
  // Leaves the queue: true when the ticket was still waiting (nothing taken, `granted` never
  // runs); false when its bytes were taken already, which the caller then owns and gives back.
  bool Cancel(uint64_t ticket);
  // Takes `bytes` of class `c` whether they fit or not: memory that exists already (an answer
  // made), which the budget must count all the same.
  void Force(int64_t bytes, BodyClass c);
  // Gives back bytes of class `c` taken before (by TryTake, Force or a grant).
  void Give(int64_t bytes, BodyClass c);

  // Whether room is short: large bodies wait for it, or a request was turned away for want of
  // it within kBodyContentionMemory. Reservations that do not keep pace lapse only then.
  bool Contended() const;
  // Records a request turned away for want of room (see Contended).
  void NoteRefusal();

  // The connections Relieve may choose from. A holder is registered for its connection's life
  // and must be unregistered before it goes.
  void Register(Holder* h);
  void Unregister(Holder* h);
  // A reset asked of `h` is done: it may be chosen again.
  void Relieved(Holder* h);
  // Somebody wants `need` more bytes and found no room. When what is held (less what resets
  // under way will free) and `need` pass HighWater, resets holders that hold at least
  // kOverloadMinHeldBytes and are behind pace (kBodyPaceBytesPerSecond since kBodyPaceGrace
  // after they began to hold), those that hold the most first, until the rest and `need` fit
  // under it. A holder that moved a byte within the last kBodyPaceCheck is not behind: it
  // goes on, whatever its past. Holders whose client stalled (a body lapsed, or behind pace)
  // go first, the largest first; then those that wait for room and moved nothing for
  // kOverloadWaitBeforeReset, the youngest first (the oldest are read through, NextOrder). Each reset counts in velto_http_overload_resets_total.
  // Returns how many.
  size_t Relieve(int64_t need);
  // What a holder must hold to be reset: kOverloadMinHeldBytes, at most a 64th of the capacity.
  int64_t OverloadMinHeld() const { return std::min(kOverloadMinHeldBytes, capacity_ / 64); }
  // Whether `h` is one Relieve may reset, holding enough: see Relieve.
  bool BehindPace(const Holder& h) const;
  // `h` begins to hold (it held nothing before): its pace is measured from now.
  void BeginHolding(Holder& h) const;

 private:
  struct Waiter {
    int64_t bytes;
    int64_t release;
    int64_t claim;
    std::function<void()> granted;
  };
  using Queue = std::map<std::pair<uint64_t, uint64_t>, Waiter>;  // by (order, ticket)

  bool FitsLocked(int64_t bytes, BodyClass c, int64_t release, int64_t claim) const;
  // Whether a waiter of class `c` comes before a take with `claim`.
  bool WaitsAheadLocked(BodyClass c, int64_t claim) const;
  // In a waiter's order: it waits to begin (a claim), behind every body under way.
  static constexpr uint64_t kBeginning = uint64_t{1} << 63;
  bool BehindPace(const Holder& h, int64_t nowNanos) const;
  void TakeLocked(int64_t bytes, BodyClass c, int64_t release, int64_t claim);
  // Grants the heads of the queues while they fit, small ones first; the callbacks to run once
  // unlocked.
  void GrantLocked(std::vector<std::function<void()>>& run);
  Queue& QueueOf(BodyClass c) { return c == BodyClass::kSmall ? small_ : large_; }

  const int64_t capacity_;
  const int64_t smallShare_;
  mutable std::mutex mu_;
  int64_t smallHeld_ = 0;     // guarded by mu_
  int64_t largeHeld_ = 0;     // guarded by mu_
  int64_t claimed_ = 0;       // guarded by mu_
  uint64_t nextTicket_ = 1;  // guarded by mu_
  // guarded by mu_. By ticket, so in order of arrival; a map, so that a burst of requests
  // leaving at their time-out costs each a lookup, not a scan of everyone queued.
  Queue small_;
  Queue large_;
  std::unordered_map<uint64_t, uint64_t> orders_;  // guarded by mu_; of each waiting ticket
  // When (clock nanoseconds) a request was last turned away for want of room.
  std::atomic<int64_t> lastRefusal_{0};
  clock::Clock& clock_;
  std::vector<Holder*> holders_;  // guarded by mu_
  // Overload resets not yet reported, and when the last report was written (clock ns).
  uint64_t unreported_ = 0;                                   // guarded by mu_
  int64_t lastReport_ = std::numeric_limits<int64_t>::min();  // guarded by mu_
};

// Bytes of a BodyBudget that one request holds, of either class; gives them back when
// destroyed or reset, and keeps its connection's Holder (when it has one) up to date. Movable;
// confined to the request (one thread at a time).
class BodyCharge {
 public:
  using Holder = BodyBudget::Holder;

  BodyCharge() = default;
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::move(o.budget_)),
        holder_(std::move(o.holder_)),
        small_(std::exchange(o.small_, 0)),
        large_(std::exchange(o.large_, 0)),
        claim_(std::exchange(o.claim_, 0)),
        handled_(std::exchange(o.handled_, false)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = std::move(o.budget_);
      holder_ = std::move(o.holder_);
      small_ = std::exchange(o.small_, 0);
      large_ = std::exchange(o.large_, 0);
      claim_ = std::exchange(o.claim_, 0);
      handled_ = std::exchange(o.handled_, false);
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
  // Lets go of `bytes` (all by default) of what it holds of class `c` without giving them
  // back: the budget took them back already (the `release` of TryTake and Wait).
  void Forget(BodyClass c, int64_t bytes = std::numeric_limits<int64_t>::max()) {
    int64_t& held = c == BodyClass::kSmall ? small_ : large_;
    bytes = std::clamp<int64_t>(bytes, 0, held);
    if (holder_) {
      (handled_ ? holder_->handled : holder_->held).fetch_sub(bytes, std::memory_order_relaxed);
    }
    held -= bytes;
  }
  // Holds bytes of class `c` already taken from `budget` (by a grant), for `holder`'s
  // connection when not null.
  void Add(const std::shared_ptr<BodyBudget>& budget, int64_t bytes, BodyClass c,
           const std::shared_ptr<Holder>& holder = nullptr) {
    budget_ = budget;
    if (holder) holder_ = holder;
    if (holder_ && holder_->held.fetch_add(bytes, std::memory_order_relaxed) == 0 && bytes > 0) {
      budget->BeginHolding(*holder_);
    }
    (c == BodyClass::kSmall ? small_ : large_) += bytes;
  }
  // The request went to its handler: its holder's connection can no longer free the charge by
  // a reset, and counts it apart (Holder::handled). The claim stays until the request is over:
  // the body and what its handler makes of it are held until then, and the next large bodies
  // begin when they are gone. (Given up here, it let the next bodies be read while these were
  // parsed, and a burst of large bodies held more than its claims.)
  void Detach() {
    if (!holder_ || handled_) return;
    holder_->held.fetch_sub(bytes(), std::memory_order_relaxed);
    holder_->handled.fetch_add(bytes(), std::memory_order_relaxed);
    handled_ = true;
  }
  // Gives back what it holds of class `c` beyond `keep` bytes.
  void Trim(BodyClass c, int64_t keep) {
    int64_t& held = c == BodyClass::kSmall ? small_ : large_;
    keep = std::max<int64_t>(keep, 0);
    if (held <= keep) return;
    if (holder_) {
      (handled_ ? holder_->handled : holder_->held)
          .fetch_sub(held - keep, std::memory_order_relaxed);
    }
    if (budget_) budget_->Give(held - keep, c);
    held = keep;
  }
  void Reset() {
    Unclaim();
    Trim(BodyClass::kSmall, 0);
    Trim(BodyClass::kLarge, 0);
  }
  // Holds a claim taken with a grant (BodyBudget::Claimed), given back by Unclaim.
  void AddClaim(int64_t claim) { claim_ += claim; }
  int64_t claim() const { return claim_; }
  void Unclaim() {
    if (claim_ > 0 && budget_) budget_->Unclaim(claim_);
    claim_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<Holder> holder_;
  int64_t small_ = 0;
  int64_t large_ = 0;
  int64_t claim_ = 0;
  bool handled_ = false;  // Detach()ed
};

}  // namespace velto::httpserver
