// BodyShare: what one request body holds of the body budget while it arrives, and the rules
// by which that grows, shared by the HTTP/1.1 and HTTP/2 connections (see body_budget.h for
// why the rules are these):
//
// - nothing until the first body bytes arrive;
// - then a reservation: a body whose length is known reserves all of it, of the small class
//   when it is small; a chunked body (one of unknown length) reserves kSmallBodyBytes of the
//   small class and, once it outgrows that, the body limit of the large class, after which it
//   gives its small share back;
// - a reservation of the large class that does not keep pace while room is short lapses to
//   what arrived; from then on each read pays for itself, and may not wait for room.
//
//   BodyShare share(core.BodyCoster(), announced);
//   if (auto need = share.Needed(bodyBytes)) {
//     if (charge-able at once) share.Granted(*need, bodyBytes) ... else wait or refuse
//   }
//
// Internal; confined to the request's connection loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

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
  using Clock = std::chrono::steady_clock;

  // What the body must take before it may hold more bytes.
  struct Need {
    int64_t cost;  // bytes of the budget
    BodyClass cls;
    bool mayWait;         // false: take it at once or refuse the request
    int64_t release = 0;  // of the small class, given back in the same step
  };

  BodyShare() = default;
  // `announced`: the body's length when the request says it (Content-Length).
  BodyShare(BodyCoster coster, std::optional<uint64_t> announced)
      : coster_(coster), announced_(announced) {}

  // What holding `bytes` body bytes (received, or about to be) takes beyond what is held;
  // nothing when it is covered.
  std::optional<Need> Needed(uint64_t bytes) const {
    bytes = std::min(bytes, coster_.Most());
    if (bytes <= covered_) return std::nullopt;
    if (lapsed_) {
      return Need{coster_.Cost(bytes) - coster_.Cost(covered_), BodyClass::kLarge, false};
    }
    if (announced_) {
      const uint64_t total = std::min(*announced_, coster_.Most());
      return Need{coster_.Cost(total), total <= kSmallBodyBytes ? BodyClass::kSmall : BodyClass::kLarge,
                  true};
    }
    if (bytes <= kSmallBodyBytes) {
      return Need{coster_.Cost(kSmallBodyBytes), BodyClass::kSmall, true};
    }
    // Outgrowing the small class: the large share replaces the small one in one step, so a
    // body never waits on room it holds itself.
    return Need{coster_.Cost(coster_.Most()), BodyClass::kLarge, true,
                charge_.bytes(BodyClass::kSmall)};
  }

  // Records `need` (from Needed(bytes)) as taken: `taken` bytes of the budget, as it fit.
  void Granted(const std::shared_ptr<BodyBudget>& budget, const Need& need, int64_t taken,
               uint64_t bytes) {
    charge_.Add(budget, taken, need.cls);
    bytes = std::min(bytes, coster_.Most());
    if (lapsed_) {
      covered_ = bytes;
      return;
    }
    if (announced_) {
      covered_ = std::min(*announced_, coster_.Most());
    } else if (need.cls == BodyClass::kSmall) {
      covered_ = kSmallBodyBytes;
    } else {
      covered_ = coster_.Most();
      charge_.Forget(BodyClass::kSmall);  // the budget took it back with the grant
    }
    if (need.cls == BodyClass::kLarge) {
      reservedAt_ = Clock::now();
      receivedAtReserve_ = bytes;
    }
  }

  // Whether a reservation of the large class is behind kBodyPaceBytesPerSecond, `received`
  // bytes having arrived so far.
  bool BehindPace(uint64_t received, Clock::time_point now) const {
    if (lapsed_ || charge_.bytes(BodyClass::kLarge) == 0 || covered_ <= received) return false;
    const auto since = now - reservedAt_ - kBodyPaceGrace;
    if (since <= Clock::duration::zero()) return false;
    const double due =
        std::chrono::duration<double>(since).count() * static_cast<double>(kBodyPaceBytesPerSecond);
    return static_cast<double>(received - receivedAtReserve_) < due;
  }

  // Cuts the reservation to the `received` bytes; later bytes pay as they come.
  void Lapse(uint64_t received) {
    received = std::min(received, coster_.Most());
    lapsed_ = true;
    covered_ = received;
    charge_.Trim(BodyClass::kSmall, 0);
    charge_.Trim(BodyClass::kLarge, coster_.Cost(received));
  }

  bool lapsed() const { return lapsed_; }
  // Body bytes the share covers.
  uint64_t covered() const { return covered_; }
  BodyCharge& charge() { return charge_; }
  const BodyCharge& charge() const { return charge_; }

 private:
  BodyCoster coster_;
  std::optional<uint64_t> announced_;
  BodyCharge charge_;
  uint64_t covered_ = 0;
  bool lapsed_ = false;
  Clock::time_point reservedAt_{};
  uint64_t receivedAtReserve_ = 0;
};

}  // namespace velto::httpserver::internal
