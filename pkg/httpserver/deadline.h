// Deadline: one timer per connection that closes it when the current phase (reading a
// request, writing an answer, waiting idle) runs out of time. Moving the deadline later
// costs no timer operation; the timer re-arms itself when it fires early. Confined to the
// connection's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velto::httpserver::internal {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // `onExpire` runs on the loop when the deadline passes; `keepAlive` is captured by the
  // pending wait so the owner outlives it.
  template <class Owner>
  void Set(Clock::time_point at, const std::shared_ptr<Owner>& keepAlive,
           void (Owner::*onExpire)()) {
    at_ = at;
    if (at == Clock::time_point::max()) return;
    if (waiting_ && armedAt_ <= at) return;  // fires first, then re-arms to `at`
    Arm(keepAlive, onExpire);
  }
  void Clear() { at_ = Clock::time_point::max(); }
  void Cancel() {
    at_ = Clock::time_point::max();
    timer_.cancel();
  }
  Clock::time_point at() const { return at_; }

 private:
  template <class Owner>
  void Arm(const std::shared_ptr<Owner>& keepAlive, void (Owner::*onExpire)()) {
    armedAt_ = at_;
    waiting_ = true;
    ++generation_;
    timer_.expires_at(at_);
    timer_.async_wait(
        [this, self = keepAlive, onExpire, gen = generation_](boost::system::error_code ec) {
          if (gen != generation_) return;  // superseded by a later Arm
          waiting_ = false;
          if (ec || at_ == Clock::time_point::max()) return;
          if (Clock::now() >= at_) {
            at_ = Clock::time_point::max();
            ((*self).*onExpire)();
            return;
          }
          Arm(self, onExpire);
        });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armedAt_{};
  bool waiting_ = false;
  uint64_t generation_ = 0;
};

}  // namespace velto::httpserver::internal
