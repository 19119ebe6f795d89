#include "pkg/httpserver/body_budget.h"

#include <algorithm>
#include <vector>

#include "pkg/httpserver/core.h"
#include "pkg/httpserver/metrics/metrics.h"

namespace velto::httpserver {
BodyBudget::BodyBudget(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 1)) {}

const std::shared_ptr<BodyBudget>& BodyBudget::Process() {
  static const auto* budget =
      new std::shared_ptr<BodyBudget>(std::make_shared<BodyBudget>(kDefaultBodyBudgetBytes));
  return *budget;
}

int64_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

int64_t BodyBudget::Fit(int64_t bytes) const { return std::clamp<int64_t>(bytes, 0, capacity_); }

bool BodyBudget::TryTake(int64_t bytes) {
  bytes = Fit(bytes);
  std::lock_guard lock(mu_);
  if (!queue_.empty() || held_ + bytes > capacity_) return false;
  held_ += bytes;
  return true;
}

uint64_t BodyBudget::Wait(int64_t bytes, std::function<void()> granted) {
  bytes = Fit(bytes);
  std::function<void()> now;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = nextTicket_++;
    if (queue_.empty() && held_ + bytes <= capacity_) {
      // Room came between the caller's TryTake and here.
      held_ += bytes;
      now = std::move(granted);
    } else {
      queue_.emplace(ticket, Waiter{bytes, std::move(granted)});
    }
  }
  if (now) now();
  return ticket;
}

void BodyBudget::GrantLocked(std::vector<std::function<void()>>& run) {
  while (!queue_.empty() && held_ + queue_.begin()->second.bytes <= capacity_) {
    auto head = queue_.begin();
    held_ += head->second.bytes;
    run.push_back(std::move(head->second.granted));
    queue_.erase(head);
  }
}

bool BodyBudget::Cancel(uint64_t ticket) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    auto it = queue_.find(ticket);
    if (it == queue_.end()) return false;
    const bool first = it == queue_.begin();
    queue_.erase(it);
    // The head of the queue left: those behind it may fit now.
    if (first) GrantLocked(run);
  }
  for (auto& f : run) f();
  return true;
}

void BodyBudget::Give(int64_t bytes) {
  if (bytes <= 0) return;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    held_ = std::max<int64_t>(held_ - bytes, 0);
    GrantLocked(run);
  }
  for (auto& f : run) f();
}

namespace internal {

void CountBodyRefusal(int status) {
  metrics::BodyRefusals.WithLabelValues(std::to_string(status)).Increment();
}

}  // namespace internal
}  // namespace velto::httpserver
