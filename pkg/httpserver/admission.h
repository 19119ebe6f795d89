// Admission: which connections the server holds when it is at its bounds, and who pays for
// that. Internal to the server; one per ServerCore.
//
// - Open connections are at most `maxConnections`. A connection that waits for a request (a
//   silent new one, an idle keep-alive one, an HTTP/2 one without streams) is idle; at the
//   bound, each new connection closes the connection idle the longest, and only when none is
//   idle is the new one refused at accept. A caller who holds connections open pays, not the
//   caller who arrives.
// - TLS handshakes in progress are at most `maxPendingHandshakes`. A connection takes a slot
//   when its first bytes arrive (a silent one holds no TLS state and no slot); at the bound,
//   the oldest pending handshake is closed to make room, so a flood of stalled handshakes
//   cannot keep a new client out: it would have to be faster than the client's handshake.
//
// What either bound closes is counted (`velto_http_connections_shed_total`,
// `velto_http_tls_handshakes_refused_total`) and reported through the log, at most one line per
// kAdmissionReportInterval for each bound, carrying the number since the last line.
//
// Thread-safe. Connections call in from their own loops; what admission closes, it closes by
// posting to the connection's loop (Conn::ForceClose, Conn::CloseIfIdle).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::httpserver::internal {

// At most one log line in this long reports what one bound closed.
inline constexpr std::chrono::seconds kAdmissionReportInterval{10};

// A connection as the registry and the admission see it.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;
  // All post to the connection's own loop; callable from any thread.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
  // Closes the connection if it still waits for a request when its loop gets to it.
  virtual void CloseIfIdle() = 0;

  // Marks on the connection's loop when it starts and stops waiting for a request.
  void MarkIdle() { idleSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void MarkBusy() { idleSince_.store(0, std::memory_order_relaxed); }
  bool MarkedIdle() const { return idleSince_.load(std::memory_order_relaxed) != 0; }

 private:
  friend class Admission;
  // Steady-clock nanoseconds since the connection waits for a request; 0 while it serves one,
  // kShedding once the admission chose to close it.
  static constexpr int64_t kShedding = -1;
  std::atomic<int64_t> idleSince_{0};
  // Guarded by the admission's lock: its place among the pending handshakes, and whether the
  // admission chose to close it.
  std::optional<std::list<Conn*>::iterator> handshakeSlot_;
  bool shed_ = false;
};

class Admission {
 public:
  // `log` reports what the bounds closed.
  Admission(size_t maxConnections, size_t maxPendingHandshakes,
            std::function<void(std::string_view)> log);

  // Whether a connection just accepted may open. At the bound, closes the connections idle the
  // longest to make room (a few at once, so that a flood does not scan the registry for each);
  // false (the new one is to be closed, and is counted) when none is idle.
  bool AdmitConnection();

  // A connection chosen to close was busy when its loop got to it: it stays, and counts again.
  void Spared(Conn* c);

  void Register(Conn* c, const std::shared_ptr<Conn>& sp);
  // Also gives back a handshake slot the connection still holds.
  void Unregister(Conn* c);
  size_t Connections() const;
  std::vector<std::shared_ptr<Conn>> Snapshot() const;
  // True once no connection is registered (waits up to `limit`).
  bool WaitEmpty(std::chrono::nanoseconds limit);

  // Takes a slot of the pending handshakes for `c` (registered); at the bound, the oldest
  // pending handshake is closed and loses its slot.
  void BeginHandshake(Conn* c);
  void EndHandshake(Conn* c);
  size_t PendingHandshakes() const;

  size_t maxConnections() const { return maxConnections_; }
  size_t maxPendingHandshakes() const { return maxPendingHandshakes_; }

 private:
  // Counts what a bound closed and, at most once per interval, logs the count since the last
  // line.
  struct Report {
    std::atomic<uint64_t> unreported{0};
    std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  };
  void Reported(Report& r, uint64_t n, const std::function<std::string(uint64_t)>& line);

  const size_t maxConnections_;
  const size_t maxPendingHandshakes_;
  const std::function<void(std::string_view)> log_;

  mutable std::mutex mu_;
  std::condition_variable empty_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;  // guarded by mu_
  size_t shedding_ = 0;            // guarded by mu_; chosen to close, not yet gone
  std::list<Conn*> handshakes_;    // guarded by mu_; oldest first

  Report shed_;
  Report handshakeShed_;
};

}  // namespace velto::httpserver::internal
