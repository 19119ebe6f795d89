/*
 * Books what a connection holds against the shared body budget and decides whether a request body
 * may grow, must wait or is refused. An Account counts head and answer bytes, charges them in
 * steps, and mirrors the charge in a Holder of atomics that the budget can read. A BodyIntake
 * first tries to take room at once, then queues under a wait number; the grant returns later and
 * is kept only if that wait is still the current one. The remaining functions word the log lines
 * for refusals and resets.
 */
#include "pkg/httpserver/intake.h"

#include <algorithm>

#include "pkg/httpserver/metrics/metrics.h"

namespace velto::httpserver::internal {

std::string RefusalLine(std::string_view who, int status, const Request& r, std::string_view remote,
                        std::string_view why) {
  std::string line(who);
  line.append(": answered ").append(std::to_string(status)).append(" to ").append(r.Method);
  // At most 200 bytes of the target are logged, so a huge one cannot swell the line.
  line.append(" ").append(std::string_view(r.Target).substr(0, 200)).append(" from ");
  line.append(remote).append(": ").append(why);
  return line;
}

std::string NoRoomWhy(int64_t cost, std::optional<std::chrono::milliseconds> waited) {
  std::string why = "no room in the body budget for " + std::to_string(cost) + " bytes";
  if (waited) why += " after " + std::to_string(waited->count()) + " ms";
  return why;
}

std::string LateWhy(uint64_t received, std::optional<uint64_t> announced) {
  // A length of 0 is still printed as 0; only a missing one reads "unknown".
  return "body not received in time (" + std::to_string(received) + " of " +
         (announced ? std::to_string(*announced) : std::string("unknown")) + " bytes)";
}

void CountBodyRefusal(int status) {
  metrics::BodyRefusals.WithLabelValues(std::to_string(status)).Increment();
}

std::string OverloadLine(const BodyBudget& budget, uint64_t n) {
  return "http: request memory past its high-water mark (" + std::to_string(budget.Held()) +
         " of " + std::to_string(budget.Capacity()) + " bytes held): reset " + std::to_string(n) +
         (n == 1 ? " request" : " requests") +
         " since the last report, of the connections holding the most for the least progress";
}

Account::Account(std::shared_ptr<BodyBudget> budget, BodyCoster coster)
    : budget_(std::move(budget)), coster_(coster), holder_(std::make_shared<BodyBudget::Holder>()) {
  // The budget is given a bare pointer, so the destructor must unregister the holder before
  // letting go of it.
  budget_->Register(holder_.get());
}

Account::~Account() {
  budget_->Unregister(holder_.get());
  // Only the head and answer charge is returned here; bodies carry their own charges.
  if (charged_ > 0) {
    holder_->held.fetch_sub(charged_, std::memory_order_relaxed);
    budget_->Give(charged_, BodyClass::kSmall);
  }
}

bool Account::Charge(bool force) {
  // Charged a step at a time, and given back with a step to spare, so that a connection whose
  // heads and answers come and go around a figure takes the budget's lock once a step.
  const int64_t need = std::max<int64_t>(held_ - kConnFreeHeldBytes, 0);
  const auto rounded = [](int64_t n) { return (n + kChargeStep - 1) / kChargeStep * kChargeStep; };
  int64_t want = 0;
  // With 16384 bytes free and steps of 16384, holding 20000 needs 3616 and charges 16384; holding
  // 40000 needs 23616 and charges 32768. Falling back to 30000 changes nothing, as 32768 - 13616
  // is less than two steps; falling to 16384 needs 0 and returns everything.
  if (need > charged_) {
    want = rounded(need) - charged_;
  } else if (need == 0 || charged_ - need >= 2 * kChargeStep) {
    want = rounded(need) - charged_;
  }
  if (want > 0) {
    if (force) {
      budget_->Force(want, BodyClass::kSmall);
    } else if (budget_->Fit(want, BodyClass::kSmall) < want ||
               !budget_->TryTake(want, BodyClass::kSmall)) {
      budget_->NoteRefusal();
      budget_->Relieve(want);
      // Leaves before charged_ or the holder changes, so the caller has only held_ to undo.
      return false;
    }
    // fetch_add returns the value before the addition: 0 means that the connection held nothing
    // until now.
    if (holder_->held.fetch_add(want, std::memory_order_relaxed) == 0) {
      budget_->BeginHolding(*holder_);
    }
  } else if (want < 0) {
    holder_->held.fetch_sub(-want, std::memory_order_relaxed);
    budget_->Give(-want, BodyClass::kSmall);
  }
  charged_ += want;
  return true;
}

Account::Take Account::TakeHeld(int64_t n, int64_t cap) {
  // Reaching the cap exactly is allowed, and past it nothing is recorded.
  if (held_ + n > cap) return Take::kOverCap;
  held_ += n;
  if (held_ <= kConnFreeHeldBytes) return Take::kTaken;  // the everyday request: no charge
  if (!Charge(false)) {
    held_ -= n;
    return Take::kNoRoom;
  }
  return Take::kTaken;
}

void Account::ForceHeld(int64_t n) {
  held_ += n;
  // A forced charge cannot be refused, so the result is not looked at.
  if (held_ > kConnFreeHeldBytes) Charge(true);
}

void Account::GiveHeld(int64_t n) {
  held_ = std::max<int64_t>(held_ - n, 0);
  // The charge already covers what was held before, so after a decrease it can only stay or
  // shrink, and cannot be refused.
  if (charged_ > 0) Charge(false);
}

void Account::BeginWait(bool beginning) {
  ++waiting_;
  if (beginning) ++beginning_;
  holder_->beginning.store(beginning_ > 0, std::memory_order_relaxed);
  holder_->waiting.store(true, std::memory_order_relaxed);
}

void Account::EndWait(bool beginning) {
  waiting_ = std::max(waiting_ - 1, 0);
  // `beginning` must be what the matching BeginWait was given, or the count drifts and the
  // holder's flag with it.
  if (beginning) beginning_ = std::max(beginning_ - 1, 0);
  holder_->beginning.store(beginning_ > 0, std::memory_order_relaxed);
  holder_->waiting.store(waiting_ > 0, std::memory_order_relaxed);
}

void Account::Moved(uint64_t n) {
  // An empty move must not refresh movedAt, or a stalled connection would look active.
  if (n == 0) return;
  holder_->progress.fetch_add(n, std::memory_order_relaxed);
  holder_->movedAt.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock().Now().time_since_epoch())
          .count(),
      std::memory_order_relaxed);
}

int64_t Account::Bodies() const {
  // The holder's figure mixes bodies with charged heads and answers, so the latter are taken out.
  // Held 80000, charged_ 16384 and handled 10000 give 73616.
  return holder_->held.load(std::memory_order_relaxed) - charged_ +
         holder_->handled.load(std::memory_order_relaxed);
}

int64_t Account::MostBodies() const {
  const int64_t body = coster_.Cost(coster_.Most());
  // Two largest bodies, but no more than half the budget, and at least what Fit grants one such
  // body. If that body costs 10 MiB, a capacity of 64 MiB gives min(20, 32) = 20 MiB; with 16 MiB
  // the half is only 8 MiB, and Fit's figure decides if it is larger.
  return std::max(budget_->Fit(body, BodyClass::kLarge),
                  std::min(kBodiesPerConnection * body, budget_->Capacity() / 2));
}

BodyIntake::Verdict BodyIntake::TryNow(const BodyShare::Need& need, bool canWait) {
  BodyBudget& budget = *account_->budget();
  const int64_t cost = budget.Fit(need.cost, need.cls);
  // The grant gives back need.release, so it is subtracted; otherwise a body moving to a larger
  // share would be counted twice.
  if (account_->Bodies() - need.release + cost > account_->MostBodies()) {
    cost_ = cost;
    return Verdict::kOverCap;
  }
  if (budget.TryTake(need.cost, need.cls, need.release, need.claim)) {
    // Drawn once and kept until Clear, so a later wait of the same body keeps its place in the
    // order.
    if (order_ == 0) order_ = budget.NextOrder();
    share_.Granted(account_->budget(), need, cost, account_->holder());
    share_.StartPace(received_, account_->clock().Now());
    return Verdict::kCovered;
  }
  cost_ = cost;
  // Relief is asked for whether the body then waits or is refused, but only a refusal is counted
  // as one.
  budget.Relieve(cost);
  if (canWait && need.mayWait) return Verdict::kWait;
  budget.NoteRefusal();
  return Verdict::kNoRoom;
}

void BodyIntake::Queue(const BodyShare::Need& need, uint64_t gen, std::function<void()> granted) {
  waiting_ = true;
  waitGen_ = gen;
  // Kept for StopWaiting, which needs it when the grant has already been made.
  release_ = need.release;
  waitedFrom_ = account_->clock().Now();
  if (order_ == 0) order_ = account_->budget()->NextOrder();
  // Remembered so that EndWait undoes exactly what BeginWait counted.
  beginning_ = need.claim > 0;
  account_->BeginWait(beginning_);
  ticket_ = account_->budget()->Wait(need.cost, need.cls, std::move(granted), need.release, order_,
                                     need.claim);
}

bool BodyIntake::Granted(uint64_t gen, const BodyShare::Need& need) {
  const auto& budget = account_->budget();
  const int64_t taken = budget->Fit(need.cost, need.cls);
  // The room is already taken when a grant arrives, so a stale one must return both room and
  // claim. If wait 3 was given up and the body now waits as 4, waiting_ is true and only the
  // number tells them apart.
  if (!waiting_ || gen != waitGen_) {
    budget->Give(taken, need.cls);  // given up on meanwhile (StopWaiting)
    budget->Unclaim(need.claim);
    return false;
  }
  waiting_ = false;
  account_->EndWait(beginning_);
  share_.Granted(budget, need, taken, account_->holder());
  share_.StartPace(received_, account_->clock().Now());
  // Pace is measured afresh from the grant, as the connection stopped reading while the body was
  // queued.
  share_.RestartPace(received_, account_->clock().Now());
  return true;
}

void BodyIntake::StopWaiting() {
  if (!waiting_) return;
  // From here on, a grant that still arrives fails the test in Granted and returns its room.
  waiting_ = false;
  account_->EndWait(beginning_);
  // Granted meanwhile: the small share it released went back with the grant (which gives the
  // rest back when it arrives, Granted).
  if (!account_->budget()->Cancel(ticket_)) share_.charge().Forget(BodyClass::kSmall, release_);
}

BodyIntake::Look BodyIntake::Pace(uint64_t received) {
  if (account_ == nullptr) return Look::kKeepsPace;  // no body yet
  BodyBudget& budget = *account_->budget();
  if (waiting_) {
    // Holding part of a body and waiting for more: if everyone holding waits so, only a reset
    // frees room. Relieve resets those behind pace that hold the most, this one perhaps.
    if (share_.charge().bytes() > 0) budget.Relieve(cost_);
    return Look::kKeepsPace;
  }
  // A slow body is left alone while the budget is not contended; it lapses only when both hold.
  if (share_.BehindPace(received, account_->clock().Now()) && budget.Contended()) {
    share_.Lapse(received);
    account_->holder()->lapsed.store(true, std::memory_order_relaxed);
    return Look::kLapsed;
  }
  return Look::kKeepsPace;
}

std::chrono::milliseconds BodyIntake::Waited() const {
  // Means something only once a wait has begun; the start is kept after the wait ends, so a
  // refusal can still report it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(account_->clock().Now() -
                                                               waitedFrom_);
}

}  // namespace velto::httpserver::internal
