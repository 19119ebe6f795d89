#include "pkg/httpserver/admission.h"

#include <algorithm>

#include "pkg/httpserver/metrics/metrics.h"

namespace velto::httpserver::internal {
namespace {

// How many of the longest idle connections one look at a full registry closes: a flood of new
// connections at the bound then scans the registry once per this many.
constexpr size_t ShedBatch(size_t maxConnections) {
  return std::max<size_t>(1, std::min<size_t>(64, maxConnections / 256));
}

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

Admission::Admission(size_t maxConnections, size_t maxPendingHandshakes,
                     std::function<void(std::string_view)> log)
    : maxConnections_(std::max<size_t>(maxConnections, 1)),
      maxPendingHandshakes_(std::max<size_t>(maxPendingHandshakes, 1)),
      log_(std::move(log)) {}

bool Admission::AdmitConnection() {
  std::vector<std::shared_ptr<Conn>> close;
  {
    std::lock_guard lock(mu_);
    if (conns_.size() - shedding_ < maxConnections_) return true;
    // The longest idle first: a connection that holds a slot without using it pays for the
    // one that arrives.
    std::vector<std::pair<int64_t, Conn*>> idle;
    for (auto& [c, weak] : conns_) {
      const int64_t since = c->idleSince_.load(std::memory_order_relaxed);
      if (since > 0 && !c->shed_) idle.emplace_back(since, c);
    }
    const size_t n = std::min(idle.size(), ShedBatch(maxConnections_));
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end());
    for (size_t i = 0; i < n; ++i) {
      Conn* c = idle[i].second;
      if (auto sp = conns_[c].lock()) {
        c->shed_ = true;
        ++shedding_;
        close.push_back(std::move(sp));
      }
    }
  }
  for (auto& c : close) c->CloseIfIdle();
  const uint64_t shed = close.empty() ? 1 : close.size();
  metrics::ConnectionsShed.WithLabelValues().Increment(static_cast<double>(shed));
  Reported(shed_, shed, [&](uint64_t n) {
    return "http: connection limit reached (" + std::to_string(maxConnections_) +
           " open): closed " + Plural(n, "connection", "connections") +
           " since the last report, the longest idle first";
  });
  return !close.empty();
}

void Admission::Spared(Conn* c) {
  std::lock_guard lock(mu_);
  if (!c->shed_) return;
  c->shed_ = false;
  --shedding_;
}

void Admission::Register(Conn* c, const std::shared_ptr<Conn>& sp) {
  std::lock_guard lock(mu_);
  conns_.emplace(c, sp);
}

void Admission::Unregister(Conn* c) {
  std::lock_guard lock(mu_);
  if (c->handshakeSlot_) {
    handshakes_.erase(*c->handshakeSlot_);
    c->handshakeSlot_.reset();
  }
  if (c->shed_) {
    c->shed_ = false;
    --shedding_;
  }
  conns_.erase(c);
  if (conns_.empty()) empty_.notify_all();
}

size_t Admission::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::vector<std::shared_ptr<Conn>> Admission::Snapshot() const {
  std::vector<std::shared_ptr<Conn>> all;
  std::lock_guard lock(mu_);
  all.reserve(conns_.size());
  for (auto& [c, weak] : conns_) {
    if (auto sp = weak.lock()) all.push_back(std::move(sp));
  }
  return all;
}

bool Admission::WaitEmpty(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return empty_.wait_for(lock, limit, [&] { return conns_.empty(); });
}

void Admission::BeginHandshake(Conn* c) {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard lock(mu_);
    if (c->handshakeSlot_) return;
    const bool full = handshakes_.size() >= maxPendingHandshakes_;
    if (full) {
      Conn* o = handshakes_.front();
      handshakes_.pop_front();
      o->handshakeSlot_.reset();
      if (auto it = conns_.find(o); it != conns_.end()) oldest = it->second.lock();
    }
    c->handshakeSlot_ = handshakes_.insert(handshakes_.end(), c);
    if (!full) return;
  }
  // The one closed may be gone already on its own; its slot went all the same.
  if (oldest) oldest->ForceClose();
  metrics::TLSHandshakesRefused.WithLabelValues().Increment();
  Reported(handshakeShed_, 1, [&](uint64_t n) {
    return "http: TLS handshake limit reached (" + std::to_string(maxPendingHandshakes_) +
           " pending): closed " + Plural(n, "pending handshake", "pending handshakes") +
           " since the last report, the oldest first";
  });
}

void Admission::EndHandshake(Conn* c) {
  std::lock_guard lock(mu_);
  if (!c->handshakeSlot_) return;
  handshakes_.erase(*c->handshakeSlot_);
  c->handshakeSlot_.reset();
}

size_t Admission::PendingHandshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_.size();
}

void Admission::Reported(Report& r, uint64_t n, const std::function<std::string(uint64_t)>& line) {
  r.unreported.fetch_add(n, std::memory_order_relaxed);
  const int64_t now = Conn::Clock::now().time_since_epoch().count();
  int64_t last = r.last.load(std::memory_order_relaxed);
  const int64_t interval =
      std::chrono::duration_cast<Conn::Clock::duration>(kAdmissionReportInterval).count();
  if (last != std::numeric_limits<int64_t>::min() && now - last < interval) return;
  if (!r.last.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t count = r.unreported.exchange(0, std::memory_order_relaxed);
  if (count > 0 && log_) log_(line(count));
}

}  // namespace velto::httpserver::internal
