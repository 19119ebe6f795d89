#include "pkg/httpserver/body_budget.h"

#include <algorithm>
#include <vector>

#include "pkg/base/heap.h"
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
  peak_ = std::max(peak_, held_);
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
      peak_ = std::max(peak_, held_);
      now = std::move(granted);
    } else {
      queue_.push_back({ticket, bytes, std::move(granted)});
    }
  }
  if (now) now();
  return ticket;
}

bool BodyBudget::Cancel(uint64_t ticket) {
  std::vector<std::function<void()>> run;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue_.end()) return false;
    const bool first = it == queue_.begin();
    queue_.erase(it);
    found = true;
    // The head of the queue left: those behind it may fit now.
    while (first && !queue_.empty() && held_ + queue_.front().bytes <= capacity_) {
      held_ += queue_.front().bytes;
      peak_ = std::max(peak_, held_);
      run.push_back(std::move(queue_.front().granted));
      queue_.pop_front();
    }
  }
  for (auto& f : run) f();
  return found;
}

void BodyBudget::Give(int64_t bytes) {
  if (bytes <= 0) return;
  std::vector<std::function<void()>> run;
  bool release = false;
  {
    std::lock_guard lock(mu_);
    held_ = std::max<int64_t>(held_ - bytes, 0);
    while (!queue_.empty() && held_ + queue_.front().bytes <= capacity_) {
      held_ += queue_.front().bytes;
      peak_ = std::max(peak_, held_);
      run.push_back(std::move(queue_.front().granted));
      queue_.pop_front();
    }
    if (held_ == 0) {
      release = peak_ >= kReleaseHeapAfterBytes;
      peak_ = 0;
    }
  }
  for (auto& f : run) f();
  if (release) ReleaseFreeHeap();
}

namespace internal {

void CountBodyRefusal(int status) {
  metrics::BodyRefusals.WithLabelValues(std::to_string(status)).Increment();
}

}  // namespace internal
}  // namespace velto::httpserver
