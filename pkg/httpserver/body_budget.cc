/*
 * Counts the bytes that requests make the server hold, in two classes with a queue each, and picks
 * connections to reset when too much is held. A caller tries a take and queues when it fails; a
 * give-back, an unclaim or a cancelled wait then serves the queues from their heads. Totals,
 * queues and the register of holders share one mutex, which the methods ending in Locked expect to
 * be held. Callbacks are gathered under it and run after its release, since one that called back
 * into the budget would deadlock.
 */
#include "pkg/httpserver/body_budget.h"

#include <algorithm>
#include <vector>

#include "pkg/httpserver/core.h"
#include "pkg/httpserver/metrics/metrics.h"

namespace velto::httpserver {

namespace {

int64_t Nanos(clock::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The share is cut from the clamped capacity_, which must stay declared before smallShare_. It
// rounds down: a capacity below 8 leaves no small share.
BodyBudget::BodyBudget(int64_t capacity, clock::Clock& clock)
    : capacity_(std::max<int64_t>(capacity, 1)),
      smallShare_(capacity_ / kSmallShareDivisor),
      clock_(clock) {}

const std::shared_ptr<BodyBudget>& BodyBudget::Process() {
  // Never deleted, so the budget still exists while other statics are destroyed at exit.
  static const auto* budget =
      new std::shared_ptr<BodyBudget>(std::make_shared<BodyBudget>(kDefaultBodyBudgetBytes));
  return *budget;
}

int64_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return smallHeld_ + largeHeld_;
}

int64_t BodyBudget::Held(BodyClass c) const {
  std::lock_guard lock(mu_);
  return c == BodyClass::kSmall ? smallHeld_ : largeHeld_;
}

size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return small_.size() + large_.size();
}

int64_t BodyBudget::Fit(int64_t bytes, BodyClass c) const {
  const int64_t most = c == BodyClass::kSmall ? capacity_ : std::max<int64_t>(capacity_ - smallShare_, 1);
  return std::clamp<int64_t>(bytes, 0, most);
}

// With a capacity of 64 MiB, large bodies may hold 56. If small requests hold 10 and large bodies
// 50, a large take of 4 fits (64 in all, 54 large), while one of 5 fails on the total.
bool BodyBudget::FitsLocked(int64_t bytes, BodyClass c, int64_t release, int64_t claim) const {
  const int64_t held = smallHeld_ - std::min(release, smallHeld_) + largeHeld_;
  if (held + bytes > capacity_) return false;
  // A claim is checked only against other claims: a body whose whole cost passes HighWater still
  // begins when it is alone, else it would wait forever.
  if (claim > 0 && claimed_ > 0 && claimed_ + claim > HighWater()) return false;
  return c == BodyClass::kSmall || largeHeld_ + bytes <= Fit(capacity_, BodyClass::kLarge);
}

void BodyBudget::TakeLocked(int64_t bytes, BodyClass c, int64_t release, int64_t claim) {
  smallHeld_ -= std::min(release, smallHeld_);
  (c == BodyClass::kSmall ? smallHeld_ : largeHeld_) += bytes;
  claimed_ += claim;
}

bool BodyBudget::TryTake(int64_t bytes, BodyClass c, int64_t release, int64_t claim) {
  bytes = Fit(bytes, c);
  std::lock_guard lock(mu_);
  // Check and take share one lock, so two callers cannot both take the same room.
  if (WaitsAheadLocked(c, claim) || !FitsLocked(bytes, c, release, claim)) return false;
  TakeLocked(bytes, c, release, claim);
  return true;
}

bool BodyBudget::WaitsAheadLocked(BodyClass c, int64_t claim) const {
  const Queue& q = c == BodyClass::kSmall ? small_ : large_;
  // The head speaks for the whole queue: the kBeginning bit sorts last, so a head that carries it
  // means no body under way waits.
  if (q.empty()) return false;
  // A body under way (it claims nothing) goes before any that waits to begin.
  return claim > 0 || (q.begin()->first.first & kBeginning) == 0;
}

int64_t BodyBudget::Claimed() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

void BodyBudget::Unclaim(int64_t claim) {
  if (claim <= 0) return;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    claimed_ = std::max<int64_t>(claimed_ - claim, 0);
    // Fewer claims can let a large body at the head of its queue begin, though no held byte was
    // freed.
    GrantLocked(run);
  }
  for (auto& f : run) f();
}

uint64_t BodyBudget::Wait(int64_t bytes, BodyClass c, std::function<void()> granted,
                          int64_t release, uint64_t order, int64_t claim) {
  bytes = Fit(bytes, c);
  std::function<void()> now;
  std::vector<std::function<void()>> run;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = nextTicket_++;
    // The caller's TryTake ran under an earlier lock, so the test is made again. A ticket granted
    // here never enters orders_, so Cancel returns false for it and the caller owns the bytes.
    if (!WaitsAheadLocked(c, claim) && FitsLocked(bytes, c, release, claim)) {
      // Room came between the caller's TryTake and here.
      TakeLocked(bytes, c, release, claim);
      now = std::move(granted);
    } else {
      if (order == 0) order = ticket;
      // Order 7 with a claim becomes 2^63 + 7 and so sorts behind order 900 without one.
      if (claim > 0) order |= kBeginning;
      QueueOf(c).emplace(std::make_pair(order, ticket), Waiter{bytes, release, claim, std::move(granted)});
      orders_.emplace(ticket, order);
      // Older than those waiting: it may be the head now, and fit.
      GrantLocked(run);
    }
  }
  // May run before the caller has its ticket, as the return comes after.
  if (now) now();
  for (auto& f : run) f();
  return ticket;
}

uint64_t BodyBudget::NextOrder() {
  std::lock_guard lock(mu_);
  return nextTicket_++;
}

void BodyBudget::GrantLocked(std::vector<std::function<void()>>& run) {
  for (BodyClass c : {BodyClass::kSmall, BodyClass::kLarge}) {
    Queue& q = QueueOf(c);
    while (!q.empty()) {
      auto head = q.begin();
      const Waiter& w = head->second;
      // Stops at the first head that does not fit, even if a smaller waiter behind it would;
      // otherwise small takes could pass a big one again and again.
      if (!FitsLocked(w.bytes, c, w.release, w.claim)) break;
      TakeLocked(w.bytes, c, w.release, w.claim);
      // The callback is moved out and the ticket read before the erase, which destroys the node
      // that w and head refer to.
      run.push_back(std::move(head->second.granted));
      orders_.erase(head->first.second);
      q.erase(head);
    }
  }
}

bool BodyBudget::Cancel(uint64_t ticket) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    auto order = orders_.find(ticket);
    if (order == orders_.end()) return false;
    // The ticket does not tell its class, but tickets are unique, so the key matches in one queue
    // at most.
    for (Queue* q : {&small_, &large_}) q->erase(std::make_pair(order->second, ticket));
    orders_.erase(order);
    // The head of a queue may have left: those behind it may fit now.
    GrantLocked(run);
  }
  for (auto& f : run) f();
  return true;
}

// Skips Fit and the queues, so the held total can pass the capacity; takes of more than zero bytes
// then fail until enough is given back.
void BodyBudget::Force(int64_t bytes, BodyClass c) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  TakeLocked(bytes, c, 0, 0);
}

void BodyBudget::Give(int64_t bytes, BodyClass c) {
  if (bytes <= 0) return;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    int64_t& held = c == BodyClass::kSmall ? smallHeld_ : largeHeld_;
    held = std::max<int64_t>(held - bytes, 0);
    GrantLocked(run);
  }
  for (auto& f : run) f();
}

bool BodyBudget::Contended() const {
  {
    std::lock_guard lock(mu_);
    if (!large_.empty() || !small_.empty()) return true;
  }
  const int64_t last = lastRefusal_.load(std::memory_order_relaxed);
  // Zero stands for no refusal yet.
  if (last == 0) return false;
  const auto memory = std::chrono::nanoseconds(kBodyContentionMemory).count();
  return Nanos(clock_.Now()) - last < memory;
}

void BodyBudget::NoteRefusal() {
  lastRefusal_.store(Nanos(clock_.Now()), std::memory_order_relaxed);
}

void BodyBudget::Register(Holder* h) {
  std::lock_guard lock(mu_);
  h->slot = holders_.size();
  holders_.push_back(h);
}

void BodyBudget::Unregister(Holder* h) {
  std::lock_guard lock(mu_);
  // Makes a second call, or one for a holder never registered, do nothing. The last holder then
  // fills the gap, and its slot must follow, or its own removal would miss it.
  if (h->slot >= holders_.size() || holders_[h->slot] != h) return;
  holders_[h->slot] = holders_.back();
  holders_[h->slot]->slot = h->slot;
  holders_.pop_back();
}

void BodyBudget::Relieved(Holder* h) {
  std::lock_guard lock(mu_);
  h->resetting = false;
}

bool BodyBudget::BehindPace(const Holder& h) const { return BehindPace(h, Nanos(clock_.Now())); }

// A holder that began 3 s ago and last moved a byte over 1 s ago is measured over 2 s, after the
// grace: it is behind if it moved less than 512 KiB since it began.
bool BodyBudget::BehindPace(const Holder& h, int64_t now) const {
  const int64_t still = now - h.movedAt.load(std::memory_order_relaxed);
  if (h.waiting.load(std::memory_order_relaxed)) {
    return still >= std::chrono::nanoseconds(kOverloadWaitBeforeReset).count();
  }
  if (still < std::chrono::nanoseconds(kBodyPaceCheck).count()) return false;
  if (h.lapsed.load(std::memory_order_relaxed)) return true;
  const int64_t since = h.since.load(std::memory_order_relaxed);
  const int64_t elapsed = now - since - std::chrono::nanoseconds(kBodyPaceGrace).count();
  if (elapsed <= 0) return false;
  const uint64_t moved = h.progress.load(std::memory_order_relaxed) -
                         h.progressAtSince.load(std::memory_order_relaxed);
  const double due =
      static_cast<double>(elapsed) * 1e-9 * static_cast<double>(kBodyPaceBytesPerSecond);
  return static_cast<double>(moved) < due;
}

void BodyBudget::BeginHolding(Holder& h) const {
  h.lapsed.store(false, std::memory_order_relaxed);
  // progress is never set back, so pace is measured from this snapshot.
  h.progressAtSince.store(h.progress.load(std::memory_order_relaxed), std::memory_order_relaxed);
  h.since.store(Nanos(clock_.Now()), std::memory_order_relaxed);
}

size_t BodyBudget::Relieve(int64_t need) {
  std::vector<std::function<void(uint64_t)>> resets;
  uint64_t report = 0;
  {
    std::lock_guard lock(mu_);
    int64_t expected = smallHeld_ + largeHeld_;
    const int64_t now = Nanos(clock_.Now());
    // Copies of the atomics: connections change them without the lock, and values that moved
    // during the sort would break its ordering.
    struct Candidate {
      int waiting;  // 0: its client stalled; 1: waits to begin a body; 2: waits under way
      int64_t held;
      int64_t since;
      Holder* h;
    };
    std::vector<Candidate> candidates;
    for (Holder* h : holders_) {
      const int64_t held = h->held.load(std::memory_order_relaxed);
      if (h->resetting) {
        // Its bytes are already on their way back; counting them would reset more connections than
        // needed.
        expected -= held;
      } else if (held >= OverloadMinHeld() && BehindPace(*h, now)) {
        const int waiting = !h->waiting.load(std::memory_order_relaxed)     ? 0
                            : h->beginning.load(std::memory_order_relaxed) ? 1
                                                                            : 2;
        candidates.push_back({waiting, held, h->since.load(std::memory_order_relaxed), h});
      }
    }
    if (expected + need <= HighWater()) return 0;
    // Stalled by their clients first, the largest first; then those waiting for room, those
    // that wait to begin before those under way, the youngest first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.waiting != b.waiting) return a.waiting < b.waiting;
      return a.waiting > 0 ? a.since > b.since : a.held > b.held;
    });
    for (auto& [waiting, held, since, h] : candidates) {
      // With HighWater at 224 MiB, 230 held and 10 needed, resetting a holder of 20 leaves 210 +
      // 10, and the loop stops.
      if (expected + need <= HighWater()) break;
      h->resetting = true;
      expected -= held;
      // Copied, because the holder may be unregistered and gone once the lock is released.
      resets.push_back(h->reset);
    }
    if (resets.empty()) return 0;
    unreported_ += resets.size();
    // The sentinel is tested first, as subtracting the minimum from now would overflow.
    if (lastReport_ == std::numeric_limits<int64_t>::min() ||
        now - lastReport_ >= std::chrono::nanoseconds(kOverloadReportInterval).count()) {
      lastReport_ = now;
      report = std::exchange(unreported_, 0);
    }
  }
  metrics::OverloadResets.WithLabelValues().Increment(static_cast<double>(resets.size()));
  for (size_t i = 0; i < resets.size(); ++i) {
    // Only the first reset carries the report, so one connection logs the line for the whole
    // batch.
    if (resets[i]) resets[i](i == 0 ? report : 0);
  }
  return resets.size();
}

}  // namespace velto::httpserver
