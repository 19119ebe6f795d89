/*
 * Keeps the registry of open connections and holds two bounds: one on connections, one on TLS
 * handshakes in progress. At either bound an older connection makes room for the newcomer; a new
 * connection is turned away only when none can be closed. Victims are chosen under mu_ but closed
 * after it is released. Counters gather what was closed or refused, and Reported turns them into a
 * log line at most once per interval.
 */
#include "pkg/httpserver/admission.h"

#include <algorithm>

#include "pkg/httpserver/metrics/metrics.h"

namespace velto::httpserver::internal {
namespace {

// How many of the longest idle connections one look at a full registry closes: a flood of new
// connections at the bound then scans the registry once per this many.
constexpr size_t ShedBatch(size_t maxConnections) {
  // One for each 256 allowed connections, held between 1 and 64: a bound of 100 gives 1, 10000
  // gives 39 and 100000 gives 64.
  return std::max<size_t>(1, std::min<size_t>(64, maxConnections / 256));
}

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// A limit of 0 is raised to 1, so at least one connection and one handshake can always be held.
Admission::Admission(size_t maxConnections, size_t maxPendingHandshakes, clock::Clock& clock,
                     std::function<void(std::string_view)> log)
    : maxConnections_(std::max<size_t>(maxConnections, 1)),
      maxPendingHandshakes_(std::max<size_t>(maxPendingHandshakes, 1)),
      clock_(clock),
      log_(std::move(log)) {}

bool Admission::AdmitConnection() {
  std::vector<std::shared_ptr<Conn>> close;
  {
    std::lock_guard lock(mu_);
    // Connections marked for closing stay registered until they unregister, but no longer count:
    // with a bound of 1000, 1000 open and 3 marked, 997 count and the new one is admitted.
    if (conns_.size() - shedding_ < maxConnections_) return true;
    // The one that waited longest first: a connection that holds a slot without giving the
    // server a request pays for the one that arrives.
    std::vector<std::pair<int64_t, Conn*>> waiting;
    for (auto& [c, weak] : conns_) {
      const int64_t since = c->waitingSince_.load(std::memory_order_relaxed);
      // A zero time means that the connection is not waiting. Marked ones are skipped so that
      // shedding_ counts each only once.
      if (since != 0 && !c->shed_) waiting.emplace_back(since, c);
    }
    const size_t n = std::min(waiting.size(), ShedBatch(maxConnections_));
    // Only the first n need to be in order, which costs less than sorting the whole registry.
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n),
                      waiting.end());
    for (size_t i = 0; i < n; ++i) {
      Conn* c = waiting[i].second;
      if (auto sp = conns_[c].lock()) {
        c->shed_ = true;
        ++shedding_;
        close.push_back(std::move(sp));
      }
    }
  }
  // Done without mu_, which Spared and Unregister also take. A connection may have become busy
  // since it was picked; Spared is there to take its mark back.
  for (auto& c : close) c->CloseIfWaiting();
  if (!close.empty()) return true;
  metrics::ConnectionsShed.WithLabelValues().Increment();
  shed_.refused.fetch_add(1, std::memory_order_relaxed);
  Reported(shed_,
           [&](uint64_t closed, uint64_t refused) { return ConnectionLine(closed, refused); });
  return false;
}

// With a bound of 1000, 3 closed and 1 refused, the line ends "closed 3 connections waiting for
// bytes, the longest waiting first, and refused 1 new connection while every open one was busy".
std::string Admission::ConnectionLine(uint64_t closed, uint64_t refused) const {
  std::string line = "http: connection limit reached (" + std::to_string(maxConnections_) +
                     " open): since the last report, ";
  if (closed > 0) {
    line += "closed " + Plural(closed, "connection", "connections") +
            " waiting for bytes, the longest waiting first";
  }
  if (closed > 0 && refused > 0) line += ", and ";
  if (refused > 0) {
    line += "refused " + Plural(refused, "new connection", "new connections") +
            " while every open one was busy";
  }
  return line;
}

void Admission::Spared(Conn* c) {
  std::lock_guard lock(mu_);
  // The check keeps shedding_ equal to the number of marked connections. Once unmarked, the
  // connection counts towards the bound again and can be picked later.
  if (!c->shed_) return;
  c->shed_ = false;
  --shedding_;
}

void Admission::ClosedAtBound(Conn*) {
  metrics::ConnectionsShed.WithLabelValues().Increment();
  shed_.closed.fetch_add(1, std::memory_order_relaxed);
  Reported(shed_,
           [&](uint64_t closed, uint64_t refused) { return ConnectionLine(closed, refused); });
}

std::chrono::nanoseconds Admission::HeadTimeout(std::chrono::nanoseconds readTimeout) const {
  // At least 1, so that rounding down for a small bound does not put an empty server under
  // pressure. open_ mirrors the registry's size, so this needs no lock.
  const size_t pressure =
      std::max<size_t>(1, maxConnections_ * kPressureNumerator / kPressureDenominator);
  const std::chrono::nanoseconds head = open_.load(std::memory_order_relaxed) >= pressure
                                            ? kRequestHeadTimeoutUnderPressure
                                            : kRequestHeadTimeout;
  return std::min(head, readTimeout);
}

void Admission::Register(Conn* c, const std::shared_ptr<Conn>& sp) {
  std::lock_guard lock(mu_);
  conns_.emplace(c, sp);
  open_.store(conns_.size(), std::memory_order_relaxed);
}

void Admission::Unregister(Conn* c) {
  std::lock_guard lock(mu_);
  // The slot must go with the connection, or handshakes_ would keep a pointer to one that has
  // left.
  if (c->handshakeSlot_) {
    handshakes_.erase(*c->handshakeSlot_);
    c->handshakeSlot_.reset();
  }
  if (c->shed_) {
    c->shed_ = false;
    --shedding_;
  }
  conns_.erase(c);
  open_.store(conns_.size(), std::memory_order_relaxed);
  if (conns_.empty()) empty_.notify_all();
}

size_t Admission::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// Returns owning pointers, so the caller can work on the connections without mu_ while they stay
// alive. Those already being destroyed are left out.
std::vector<std::shared_ptr<Conn>> Admission::Snapshot() const {
  std::vector<std::shared_ptr<Conn>> all;
  std::lock_guard lock(mu_);
  all.reserve(conns_.size());
  for (auto& [c, weak] : conns_) {
    if (auto sp = weak.lock()) all.push_back(std::move(sp));
  }
  return all;
}

// Returns false if connections remain when the limit runs out.
bool Admission::WaitEmpty(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return empty_.wait_for(lock, limit, [&] { return conns_.empty(); });
}

// The newcomer always gets a slot, at the cost of the oldest if need be: with a limit of 2 and A
// and B pending, C pushes A out and leaves B and C. A second call for the same connection does
// nothing.
void Admission::BeginHandshake(Conn* c) {
  std::shared_ptr<Conn> oldest;
  {
    std::lock_guard lock(mu_);
    if (c->handshakeSlot_) return;
    const bool full = handshakes_.size() >= maxPendingHandshakes_;
    if (full) {
      Conn* o = handshakes_.front();
      handshakes_.pop_front();
      // Cleared so that a later EndHandshake or Unregister for this connection does not erase a
      // list position that is already gone.
      o->handshakeSlot_.reset();
      if (auto it = conns_.find(o); it != conns_.end()) oldest = it->second.lock();
    }
    c->handshakeSlot_ = handshakes_.insert(handshakes_.end(), c);
    if (!full) return;
  }
  // The one closed may be gone already on its own; its slot went all the same.
  if (oldest) oldest->ForceClose();
  metrics::TLSHandshakesRefused.WithLabelValues().Increment();
  handshakeShed_.closed.fetch_add(1, std::memory_order_relaxed);
  Reported(handshakeShed_, [&](uint64_t n, uint64_t) {
    return "http: TLS handshake limit reached (" + std::to_string(maxPendingHandshakes_) +
           " pending): closed " + Plural(n, "pending handshake", "pending handshakes") +
           " since the last report, the oldest first";
  });
}

void Admission::EndHandshake(Conn* c) {
  std::lock_guard lock(mu_);
  // The slot may already have been taken by a newer handshake, in which case nothing is left to
  // do.
  if (!c->handshakeSlot_) return;
  handshakes_.erase(*c->handshakeSlot_);
  c->handshakeSlot_.reset();
}

size_t Admission::PendingHandshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_.size();
}

void Admission::Reported(Report& r, const std::function<std::string(uint64_t, uint64_t)>& line) {
  const int64_t now = Now();
  int64_t last = r.last.load(std::memory_order_relaxed);
  const int64_t interval =
      std::chrono::duration_cast<clock::Time::duration>(kAdmissionReportInterval).count();
  // The minimum value stands for "never reported"; it is tested first because subtracting it from
  // the current time would overflow.
  if (last != std::numeric_limits<int64_t>::min() && now - last < interval) return;
  // Of several threads that get here together, one wins the exchange and reports. What the others
  // counted stays in `r` or goes into the winner's line, so no event is lost, though the last ones
  // wait until another event triggers a report.
  if (!r.last.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t closed = r.closed.exchange(0, std::memory_order_relaxed);
  const uint64_t refused = r.refused.exchange(0, std::memory_order_relaxed);
  if ((closed > 0 || refused > 0) && log_) log_(line(closed, refused));
}

}  // namespace velto::httpserver::internal
