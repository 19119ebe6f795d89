// BodyShare: what one request body holds of the budget while it arrives, and the rules by
// which that grows, shared by the HTTP/1.1 and HTTP/2 connections through intake.h (see
// body_budget.h for why the rules are these):
//
// - nothing until the first body bytes arrive;
// - then what arrived, and a read-ahead of as much again, at most kBodyReadAheadBytes: a body
//   that sends one byte of the 10 MiB it announced holds two bytes' worth. The read-ahead only
//   saves a take for each read; it never comes before the bytes that earn it;
// - of the small class while the body is small (it announced kSmallBodyBytes or less, or,
//   without a length, has not passed that yet), else of the large one; a body without a length
//   that outgrows the small class takes its whole charge in the large one in the same step as
//   it gives its small one back;
// - a charge never passes what its class may take, so one body alone always passes;
// - a body that does not keep pace while room is short lapses: its read-ahead goes back, and
//   from then on each read pays for itself, and may not wait for room.
//
//   BodyShare share(core.Coster(), announced);
//   if (auto need = share.Needed(bodyBytes)) {
//     if (taken at once) share.Granted(budget, *need, taken) ... else wait or refuse
//   }
//
// Internal; confined to the request's connection loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "pkg/clock/clock.h"
#include "pkg/httpserver/body_budget.h"

namespace velto::httpserver::internal {

// What a body of n bytes costs in the budget, and the body limit (0: none).
struct BodyCoster {
  int64_t perByte = 1;
  int64_t capacity = 1;
  int64_t limit = 0;

  int64_t Cost(uint64_t bytes) const {
    const auto per = static_cast<uint64_t>(perByte);
    const auto cap = static_cast<uint64_t>(capacity);
    if (bytes >= cap / per + 1) return capacity;
    return static_cast<int64_t>(bytes * per);
  }
  // The most body bytes a request may hold: one past the limit, which tells a body over it.
  uint64_t Most() const {
    return limit > 0 ? static_cast<uint64_t>(limit) + 1 : std::numeric_limits<uint64_t>::max();
  }
};

class BodyShare {
 public:
  // What the body must take before it may hold more bytes.
  struct Need {
    int64_t cost;  // bytes of the budget
    BodyClass cls;
    bool mayWait;         // false: take it at once or refuse the request
    int64_t release = 0;  // of the small class, given back in the same step
    uint64_t target = 0;  // body bytes covered once it is taken
    int64_t claim = 0;    // a large body's first take: room claimed for all of it
  };

  BodyShare() = default;
  // `announced`: the body's length when the request says it (Content-Length).
  BodyShare(BodyCoster coster, std::optional<uint64_t> announced)
      : coster_(coster), announced_(announced) {}

  // The class of a body with `covered` bytes covered.
  BodyClass ClassOf(uint64_t covered) const {
    const uint64_t size = announced_ ? std::min(*announced_, coster_.Most()) : covered;
    return size <= kSmallBodyBytes ? BodyClass::kSmall : BodyClass::kLarge;
  }

  // What holding `bytes` body bytes (received) takes beyond what is held; nothing when it is
  // covered.
  std::optional<Need> Needed(uint64_t bytes, const BodyBudget& budget) const {
    bytes = std::min(bytes, coster_.Most());
    if (bytes <= covered_) return std::nullopt;
    const uint64_t target = Target(bytes);
    const BodyClass cls = ClassOf(target);
    const int64_t most = budget.Fit(std::numeric_limits<int64_t>::max(), cls);
    const int64_t cost = std::min(coster_.Cost(target), most);
    // A large body begins by claiming room for all of it (BodyBudget::Claimed), so that those
    // under way are read through one after another.
    const int64_t claim =
        cls == BodyClass::kLarge && !lapsed_ && charge_.bytes(BodyClass::kLarge) == 0
            ? std::min(
                  coster_.Cost(announced_ ? std::min(*announced_, coster_.Most()) : coster_.Most()),
                  most)
            : 0;
    if (cls == BodyClass::kLarge && charge_.bytes(BodyClass::kSmall) > 0) {
      // Outgrowing the small class: the large charge replaces the small one in one step, so
      // a body never waits on room it holds itself.
      return Need{cost, cls, !lapsed_, charge_.bytes(BodyClass::kSmall), target, claim};
    }
    return Need{std::max<int64_t>(cost - charge_.bytes(cls), 0), cls, !lapsed_, 0, target, claim};
  }

  // Records `need` (from Needed) as taken: `taken` bytes of the budget, as it fit, for
  // `holder`'s connection. `received`, `now`: where the body's pace is measured from.
  void Granted(const std::shared_ptr<BodyBudget>& budget, const Need& need, int64_t taken,
               const std::shared_ptr<BodyBudget::Holder>& holder = nullptr) {
    charge_.Forget(BodyClass::kSmall, need.release);  // the budget took it back
    charge_.Add(budget, taken, need.cls, holder);
    charge_.AddClaim(need.claim);
    covered_ = std::max(covered_, need.target);
  }

  // The pace of the body, looked at every kBodyPaceCheck: whether the bytes received since the
  // last look (the first: since the body began, after kBodyPaceGrace) fall behind
  // kBodyPaceBytesPerSecond. Each look begins the next window.
  bool BehindPace(uint64_t received, clock::Time now) {
    if (lapsed_ || charge_.bytes() == 0 || Done(received)) return false;
    if (!markAt_) {
      markAt_ = now + kBodyPaceGrace;
      markReceived_ = received;
      return false;
    }
    if (now <= *markAt_) return false;
    const double due = std::chrono::duration<double>(now - *markAt_).count() *
                       static_cast<double>(kBodyPaceBytesPerSecond);
    const bool behind = static_cast<double>(received - markReceived_) < due;
    markAt_ = now;
    markReceived_ = received;
    return behind;
  }
  // Measures the pace afresh from `now`: the body waited for room, which is no slowness of its
  // client's.
  void RestartPace(uint64_t received, clock::Time now) {
    markAt_ = now;
    markReceived_ = received;
  }
  // Begins measuring the pace at `now`, `received` bytes having arrived (its first charge).
  void StartPace(uint64_t received, clock::Time now) {
    if (markAt_) return;
    markAt_ = now + kBodyPaceGrace;
    markReceived_ = received;
  }

  // Cuts the charge to the `received` bytes; later bytes pay as they come, without waiting.
  void Lapse(uint64_t received) {
    received = std::min(received, coster_.Most());
    lapsed_ = true;
    charge_.Unclaim();
    covered_ = std::min(covered_, received);
    const BodyClass cls = ClassOf(received);
    const int64_t keep = std::min(coster_.Cost(received), charge_.bytes(cls));
    charge_.Trim(cls, keep);
  }

  bool lapsed() const { return lapsed_; }
  // Body bytes the share covers.
  uint64_t covered() const { return covered_; }
  // Body bytes worth setting aside for a body that announced its length (0 for one that did
  // not): all of it once it claimed room for all of it, else what the share covers.
  uint64_t SetAside() const {
    if (!announced_) return 0;
    const uint64_t whole = std::min(*announced_, coster_.Most());
    return charge_.claim() > 0 ? whole : std::min(covered_, whole);
  }
  BodyCharge& charge() { return charge_; }
  const BodyCharge& charge() const { return charge_; }

 private:
  // What covering `bytes` covers: the bytes and their read-ahead, within the body's length,
  // the limit, and (a body without a length) the small class while it is small.
  uint64_t Target(uint64_t bytes) const {
    uint64_t target = bytes + (lapsed_ ? 0 : std::min<uint64_t>(bytes, kBodyReadAheadBytes));
    target = std::min(target, coster_.Most());
    if (announced_) target = std::min(target, std::max(*announced_, bytes));
    if (!announced_ && bytes <= kSmallBodyBytes) target = std::min(target, kSmallBodyBytes);
    return target;
  }
  bool Done(uint64_t received) const { return announced_ && received >= *announced_; }

  BodyCoster coster_;
  std::optional<uint64_t> announced_;
  BodyCharge charge_;
  uint64_t covered_ = 0;
  bool lapsed_ = false;
  std::optional<clock::Time> markAt_;  // the pace's window begins
  uint64_t markReceived_ = 0;
};

}  // namespace velto::httpserver::internal
