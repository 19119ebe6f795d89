// Server: the HTTP/1.1 and HTTP/2 server under the framework (pkg/zen).
//
//   httpserver::ServeMux mux;
//   mux.Handle("GET /hello", Hello);
//   httpserver::Server srv(httpserver::Config{}, [&](auto& w, auto& r) { mux.ServeHTTP(w, r); });
//   auto ln = httpserver::Listener::Listen("127.0.0.1:0");
//   std::thread t([&] { Error err = srv.Serve(std::move(*ln)); });   // blocks
//   ...
//   Error err = srv.Shutdown(ctx);   // graceful, bounded by ctx
//
// Protocols: HTTP/1.1 (and 1.0) with keep-alive and pipelined requests answered in order;
// with a TLS context, HTTP/2 negotiated by ALPN "h2" (TLS 1.3 is required); optionally
// HTTP/2 over cleartext with prior knowledge (`EnableH2C`).
//
// Threading model. `IOThreads` threads each run their own event loop; every connection
// lives on one loop and is touched only by it (no locks on the I/O path). The loops parse
// requests, receive bodies (up to the body limit), answer unmatched routes and write
// answers; they never run handlers. Each request's handler runs on a thread of the worker
// pool, which may block (database, RPC): the pool starts `MinWorkers` threads and, while
// requests wait, adds one when the workers it has are stuck or leave the processors idle, up
// to `MaxWorkers` (see worker_pool.h); threads beyond `MinWorkers` end after idling. When the
// handler returns, its answer is handed back to the connection's loop.
//
// Time-outs: a TLS client must send its first bytes within kTlsFirstByteTimeout of the
// accept, and end its handshake within `ReadTimeout` of it; a request (headers
// and body) must arrive within `ReadTimeout` of the time the connection became ready for it; an
// idle keep-alive connection is closed after `IdleTimeout`; the answer must be fully written
// within `WriteTimeout` of the end of the request headers, else the connection is closed; a
// handler finds that moment on its request (`Request::WriteDeadline`). A request whose client
// goes away (the connection closes, or the HTTP/2 stream is reset) has its Context cancelled.
//
// HTTP/2 answers the client does not take in time (its flow-control windows stay closed) are
// reset when the write time-out passes; a connection holds a bounded amount of unsent
// answers (see http2_conn.h).
//
// Memory: every byte a connection makes the server hold (its requests' heads, their bodies, its
// answers not yet written) is charged to it as it arrives, to the budget (Config::Budget) that
// the servers share, and capped per connection (intake.h); a body holds what arrived and a
// small read-ahead, never what it announced. Small requests have a share of the budget that
// large bodies cannot take; a body that does not keep pace while room is short lapses, and past
// the budget's high-water mark the connections that hold the most for the least progress are
// reset (body_budget.h). While the budget has no room an HTTP/1.1 body waits, first come,
// first served, its body unread; one still waiting when its read time-out passes is answered
// 503 with "Retry-After" (HTTP/2: at once, see http2_conn.h). A body that has not arrived when
// the read time-out passes is answered 408. Open connections and TLS handshakes in progress
// are bounded; at a bound the connection idle the longest, or the oldest handshake, is closed
// to make room (admission.h).
//
// Hostile input: a request head over `MaxHeaderBytes` is answered 431; a malformed request
// (a Host that is no URI authority included), or a body whose framing is ambiguous
// (Transfer-Encoding not ending in chunked, with Content-Length, a Content-Length that is not
// one plain number, a malformed chunk), 400; an HTTP version other than 1.0 and 1.1, 505; an
// Expect other than "100-continue", 417; all close the connection. Over HTTP/2 a header field
// over kH2MaxFieldBytes is answered 431 on its stream. At most `MaxPendingHandshakes` TLS
// handshakes are in progress at once; a TLS connection reads nothing, and holds no TLS state
// nor a handshake slot, until its first bytes arrive. A connection waiting for a request holds
// no read buffer. Whatever one connection makes the server throw closes that connection
// alone. docs/ARCHITECTURE.md lists every limit.
//
// A handler that throws leaves no answer: the HTTP/1.1 connection is closed, the HTTP/2
// stream is reset; the server keeps serving. Thread-safe: Serve, Shutdown and Close may be
// called from any thread; Shutdown and Close are idempotent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/httpserver/body_budget.h"
#include "pkg/httpserver/mux.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace velto::httpserver {

inline constexpr std::chrono::seconds kDefaultReadTimeout{10};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{20};
// Request line plus header fields, the whole head; larger heads are answered 431. A single
// field has no limit of its own below this one.
inline constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
// HTTP/2 streams a client may open at once on one connection.
inline constexpr uint32_t kMaxConcurrentStreams = 250;
// What a 503 for want of room in the body budget asks the client to wait.
inline constexpr std::chrono::seconds kBodyBudgetRetryAfter{1};
// Upper bound of worker threads when the configuration leaves it open.
inline constexpr int kDefaultMaxWorkers = 1024;
// TLS handshakes in progress: connections whose first bytes arrived and whose handshake has
// not ended. One costs its SSL object and handshake state until it ends; at the bound, the
// oldest is closed to make room for the new one (admission.h).
inline constexpr size_t kDefaultMaxPendingHandshakes = 1024;
// Open connections, of every kind and state. One waiting for a request holds no read buffer
// (over TLS no record buffers either): about 1 KiB in cleartext, about 18 KiB over TLS, most of
// it OpenSSL's SSL object, which a connection keeps for its life. The bound keeps idle TLS
// connections near 72 MiB; at the bound, the one idle the longest is closed to make room for
// the new one (admission.h).
inline constexpr size_t kDefaultMaxConnections = 4096;
// A TLS connection whose first bytes do not come within this long of the accept is closed: a
// TLS client speaks first, at once.
inline constexpr std::chrono::seconds kTlsFirstByteTimeout{3};

struct Config {
  std::chrono::nanoseconds ReadTimeout = kDefaultReadTimeout;
  std::chrono::nanoseconds WriteTimeout = kDefaultWriteTimeout;
  // Keep-alive idle limit; zero means ReadTimeout.
  std::chrono::nanoseconds IdleTimeout{0};
  size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;
  // Bodies longer than this are cut: the handler reads up to the limit and then
  // ErrBodyTooLarge(), and the connection closes after the answer. Zero or negative: none.
  int64_t MaxBodyBytes = 0;
  // Where request bodies take their memory from (body_budget.h); null: BodyBudget::Process(),
  // which every server of the process shares.
  std::shared_ptr<BodyBudget> Budget;
  // Bytes charged to the budget for each byte of a body, for as long as its request lives: 1
  // for the body alone; more when the handlers build from it (zen adds its parsed document).
  int64_t BodyCostPerByte = 1;
  // Serve TLS with this context (certificate, key and protocol floor set by pkg/tls). The
  // server adds its ALPN choice ("h2", else "http/1.1") and raises the floor to TLS 1.3.
  std::shared_ptr<ssl_ctx_st> TLS;
  // Accept HTTP/2 with prior knowledge on cleartext connections.
  bool EnableH2C = false;
  // TLS handshakes in progress at once; at the bound the oldest is closed, counted on
  // velto_http_tls_handshakes_refused_total and reported on ErrorLog (one line per
  // kAdmissionReportInterval at most). Zero: kDefaultMaxPendingHandshakes.
  size_t MaxPendingHandshakes = 0;
  // Open connections; at the bound the one idle the longest is closed (else the new one),
  // counted on velto_http_connections_shed_total and reported likewise. Zero:
  // kDefaultMaxConnections.
  size_t MaxConnections = 0;
  // Event-loop threads; zero: the number of CPUs.
  int IOThreads = 0;
  // Worker threads; zero: twice the number of CPUs (at least 8), and kDefaultMaxWorkers.
  int MinWorkers = 0;
  int MaxWorkers = 0;
  // Where the server reports what it cannot answer (handler exceptions, accept failures).
  // Default: standard error.
  std::function<void(std::string_view)> ErrorLog;
};

// "http: Server closed": what Serve returns once Shutdown or Close began.
const Error& ErrServerClosed();

// A listening TCP socket. Movable; closes its socket unless handed to Serve.
class Listener {
 public:
  // "127.0.0.1:0", "[::1]:8080", ":7070" (every address).
  static Result<Listener> Listen(std::string_view address);
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  // The bound address, "127.0.0.1:41234" or "[::1]:41234".
  std::string Addr() const;
  int Port() const;
  // Gives up ownership of the socket.
  int Release() { return std::exchange(fd_, -1); }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

namespace internal {
class ServerCore;
}

class Server {
 public:
  Server(Config config, Handler handler);
  // Routes with `mux` (which must outlive the server); unmatched requests are answered on
  // the event loop without a trip through the worker pool.
  Server(Config config, const ServeMux& mux);
  // Closes everything that is still open and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` until Shutdown or Close; then returns
  // ErrServerClosed() (at once when they already ran). Other errors: the listener failed.
  [[nodiscard]] Error Serve(Listener listener);

  // Stops accepting, closes idle connections, lets active requests finish and waits for
  // every connection to close, or until `ctx` ends (then returns ctx.Err() and leaves the
  // remaining connections to Close). Safe to call concurrently and repeatedly.
  [[nodiscard]] Error Shutdown(const Context& ctx);

  // Closes every listener and connection at once.
  void Close();

  // Open connections (for tests and metrics).
  size_t ConnectionCount() const;
  // TLS connections accepted whose handshake has not ended (for tests).
  size_t PendingHandshakes() const;

 private:
  std::shared_ptr<internal::ServerCore> core_;
};

}  // namespace velto::httpserver
