// Admission: which connections the server holds when it is at its bounds, and who pays for
// that. Internal to the server; one per ServerCore.
//
// - Open connections are at most `maxConnections`. A connection is busy only while the server
//   has one of its requests in hand: a complete request being served, or its answer being
//   written. Every other connection waits for bytes from its client: a silent new one, an idle
//   kept-alive one, one still reading a head (however many bytes of it, or of the next
//   pipelined head, came), one waiting for body bytes, an HTTP/2 one whose streams all wait for
//   bytes. At the bound, each new connection closes the connections that wait, the one that
//   waited longest first: the order is the time since the server last had a request of the
//   connection in hand (or since it was accepted), which bytes arriving do not renew. So a
//   caller who holds slots without completing requests pays, not the caller who arrives, and a
//   client that trickles heads cannot look newer than one that just got its answer. Only when
//   every open connection is busy is the new one refused at accept.
// - A connection chosen to close is closed on its own loop, and only if it still waits then.
//   One that waits for a request (idle) is spared when bytes wait on its socket: they are the
//   request a client already sent on a pooled connection, which a close would answer with a
//   reset the client cannot tell from a lost request.
// - A request head must arrive whole within kRequestHeadTimeout of the time the connection got
//   ready for it (at most the read time-out); within kRequestHeadTimeoutUnderPressure once open
//   connections reach three quarters of the bound (HeadTimeout).
// - TLS handshakes in progress are at most `maxPendingHandshakes`. A connection takes a slot
//   when its first bytes arrive (a silent one holds no TLS state and no slot); at the bound,
//   the oldest pending handshake is closed to make room, so a flood of stalled handshakes
//   cannot keep a new client out: it would have to be faster than the client's handshake.
//
// What either bound closes is counted (`velto_http_connections_shed_total`, closed and refused
// connections alike; `velto_http_tls_handshakes_refused_total`) and reported through the log, at
// most one line per kAdmissionReportInterval for each bound, carrying the numbers since the last
// line.
//
// Thread-safe. Connections call in from their own loops; what admission closes, it closes by
// posting to the connection's loop (Conn::ForceClose, Conn::CloseIfWaiting). Time comes from
// the injected clock, which must outlive the admission.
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

#include "pkg/clock/clock.h"

namespace velto::httpserver::internal {

// At most one log line in this long reports what one bound closed.
inline constexpr std::chrono::seconds kAdmissionReportInterval{10};
// How long a request head (HTTP/1.1, or an HTTP/2 stream's HEADERS and CONTINUATION) may take
// to arrive whole, from the time the connection got ready for it; never more than the read
// time-out. A legitimate head comes in one or two packets.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};
// The same once open connections reach kPressureNumerator/kPressureDenominator of the bound:
// a head that trickles then loses its slot sooner.
inline constexpr std::chrono::seconds kRequestHeadTimeoutUnderPressure{2};
inline constexpr size_t kPressureNumerator = 3;
inline constexpr size_t kPressureDenominator = 4;

// A connection as the registry and the admission see it.
class Conn {
 public:
  virtual ~Conn() = default;
  // All post to the connection's own loop; callable from any thread.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
  // Chosen to close at the bound: on its loop, the connection closes (Admission::ClosedAtBound)
  // if it still waits for bytes and, when it waits for a request, none wait on its socket;
  // else it stays (Admission::Spared).
  virtual void CloseIfWaiting() = 0;

  // Whether the server has one of its requests in hand (Admission::Busy, Admission::Waiting).
  bool Busy() const { return waitingSince_.load(std::memory_order_relaxed) == 0; }

 private:
  friend class Admission;
  // Clock nanoseconds since the connection waits for bytes with no request in hand; 0 while
  // the server has one in hand. Written on the connection's loop, read by Admission.
  std::atomic<int64_t> waitingSince_{0};
  // Guarded by the admission's lock: its place among the pending handshakes, and whether the
  // admission chose to close it.
  std::optional<std::list<Conn*>::iterator> handshakeSlot_;
  bool shed_ = false;
};

class Admission {
 public:
  // `log` reports what the bounds closed; `clock` must outlive the admission.
  Admission(size_t maxConnections, size_t maxPendingHandshakes, clock::Clock& clock,
            std::function<void(std::string_view)> log);

  // Whether a connection just accepted may open. At the bound, chooses the connections that
  // waited longest to close (a few at once, so that a flood does not scan the registry for
  // each) and posts Conn::CloseIfWaiting to them; false (the new one is to be closed, and is
  // counted) when every open connection is busy.
  bool AdmitConnection();

  // A connection chosen to close was busy, or had a request waiting on its socket, when its
  // loop got to it: it stays, and counts again.
  void Spared(Conn* c);
  // A connection chosen to close closes now (counted and reported).
  void ClosedAtBound(Conn* c);

  // Marks, on the connection's loop: the server takes one of its requests in hand; it has
  // none in hand any more (the time it waits from is kept while it goes on waiting).
  static void Busy(Conn& c) { c.waitingSince_.store(0, std::memory_order_relaxed); }
  void Waiting(Conn& c) {
    if (c.waitingSince_.load(std::memory_order_relaxed) == 0) {
      c.waitingSince_.store(Now(), std::memory_order_relaxed);
    }
  }

  // How long a request head may take to arrive whole now: kRequestHeadTimeout, or
  // kRequestHeadTimeoutUnderPressure near the bound; never more than `readTimeout`.
  std::chrono::nanoseconds HeadTimeout(std::chrono::nanoseconds readTimeout) const;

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
  // Counts what a bound closed (`closed`) or refused and, at most once per interval, logs the
  // counts since the last line.
  struct Report {
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  };
  void Reported(Report& r, const std::function<std::string(uint64_t, uint64_t)>& line);
  int64_t Now() const { return clock_.Now().time_since_epoch().count(); }
  // The line of the bound on open connections.
  std::string ConnectionLine(uint64_t closed, uint64_t refused) const;

  const size_t maxConnections_;
  const size_t maxPendingHandshakes_;
  clock::Clock& clock_;
  const std::function<void(std::string_view)> log_;
  std::atomic<size_t> open_{0};  // registered connections, read without the lock

  mutable std::mutex mu_;
  std::condition_variable empty_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;  // guarded by mu_
  size_t shedding_ = 0;            // guarded by mu_; chosen to close, not yet gone
  std::list<Conn*> handshakes_;    // guarded by mu_; oldest first

  Report shed_;
  Report handshakeShed_;
};

}  // namespace velto::httpserver::internal
