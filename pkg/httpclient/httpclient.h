// One HTTP POST exchange over libcurl, under every client of the system (the Connect
// runtime, the telemetry exporter, the analytics store): the request and answer as values,
// the answer's header fields parsed, time-outs, cancellation by the caller's Context, a
// limit on the answer body with a policy of the caller's choosing, and reuse of the
// connection from one exchange to the next.
//
//   httpclient::Connection conn({.caFile = "/etc/ca.pem"});
//   Header h;
//   h.AddCanonical("Content-Type", "application/x-protobuf");
//   Result<Response> r = conn.Do(ctx, {.url = url, .header = &h, .body = bytes,
//                                      .maxResponseBytes = 64 << 10,
//                                      .overflow = Overflow::kTruncate,
//                                      .timeout = std::chrono::seconds(10)});
//   if (!r.ok() && errors::As<TransferError>(r.error()) == nullptr) ...  // the Context ended
//
// A `Connection` is one libcurl easy handle in a multi handle of its own, which keeps at
// most one connection alive between exchanges: it is a reusable connection, for one
// exchange at a time. A `Client` is a pool of them for callers that send from many threads;
// it closes the idle ones whose server has closed its side, which would otherwise hold their
// socket (in CLOSE-WAIT) until they are used again, and a pool keeps many it may not use for
// a long time.
// An exchange waits on its socket and ends at once when the Context ends (a Context
// callback wakes the wait), rather than polling the Context.
//
// Sent on every exchange besides the caller's fields: Host, "Accept: */*", Content-Length
// and, when the caller gives none, curl's Content-Type for form data. Never sent:
// "Expect: 100-continue" (no extra round trip for larger bodies). Redirects are not
// followed; only http and https URLs are used; HTTP/2 is used when a TLS server offers it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/httpheader/httpheader.h"

namespace velto::httpclient {

using httpheader::Header;

// What a body longer than `Request::maxResponseBytes` does to the exchange.
enum class Overflow {
  kFail,      // the exchange stops there and fails with Failure::kTooLarge
  kTruncate,  // the exchange reads on; the answer keeps the first bytes (`truncated` set)
};

struct Request {
  std::string_view url;
  // Sent as given, in order: names are not canonicalised (AddCanonical keeps them as
  // written) and must be checked by the caller; an empty value is sent as "Name:".
  const Header* header = nullptr;
  std::string_view body;  // sent as a POST body
  // The longest answer body kept, and what a longer one does. Every caller sets its own
  // limit: the default keeps no body at all.
  size_t maxResponseBytes = 0;
  Overflow overflow = Overflow::kFail;
  // The whole exchange, dial included; zero: no limit but the Context.
  Duration timeout{0};
  // The dial (TCP and TLS) alone; zero: libcurl's (300 s) within `timeout`.
  Duration connectTimeout{0};
};

struct Response {
  int status = 0;
  Header header;  // the final answer's fields (an interim 1xx answer's are dropped)
  std::string body;
  bool truncated = false;  // Overflow::kTruncate dropped the end of the body
};

// Why an exchange failed, when it was not the Context.
enum class Failure {
  kConnect,   // the server could not be resolved or refused the connection
  kTimedOut,  // Request::timeout or connectTimeout passed
  kTooLarge,  // the body passed maxResponseBytes under Overflow::kFail
  kOther,     // anything else: reset, TLS, malformed answer, ...
};

// The error of a failed exchange. `Text()` is libcurl's detailed message (for example
// "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"), or
// `reason` when it has none.
class TransferError final : public ErrorNode {
 public:
  TransferError(Failure failure, std::string reason, std::string detail, bool connected)
      : failure(failure),
        reason(std::move(reason)),
        detail(std::move(detail)),
        connected(connected) {}
  std::string Text() const override { return detail; }

  const Failure failure;
  const std::string reason;  // libcurl's short text of the failure ("Timeout was reached")
  const std::string detail;
  // A connection to the server stood (dialled, or kept from an earlier exchange and the
  // request sent over it) before the failure.
  const bool connected;
};

// What stays the same for every exchange of a connection.
struct ConnectionConfig {
  // TLS: the certificate authorities to trust (empty: the system's), and a client
  // certificate with its key (empty: none).
  std::string caFile;
  std::string clientCertFile;
  std::string clientKeyFile;
  // Sent as User-Agent, in libcurl's place for it (before Accept); empty: none unless the
  // request's fields carry one.
  std::string userAgent;
  // Sent as Accept-Encoding, and an answer in one of them is decoded (empty: neither).
  std::string acceptEncoding;
  // A kept-alive connection older than this is not used again (zero: no limit).
  Duration maxLifetime{0};
  // Receives libcurl's notes about the connection (never header or body bytes, which carry
  // credentials and data), one line at a time without its line end. Null: none.
  std::function<void(std::string_view)> debug;
};

// One reusable connection. Thread-compatible: one exchange at a time.
class Connection {
 public:
  explicit Connection(ConnectionConfig config = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when libcurl could not create the handles (out of memory); `Do` then fails.
  bool ok() const;

  // True when the connection kept from the last exchange is gone: its server closed its side
  // or reset it. Between exchanges only; costs one system call.
  bool PeerClosed() const;

  // Sends the request and reads the answer, of any status. Fails with the Context's own
  // error (Canceled() or DeadlineExceeded(), not wrapped) when `ctx` ends first, else with
  // a TransferError.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Handles;
  const ConnectionConfig config_;
  std::unique_ptr<Handles> handles_;
};

// How often a Client looks for idle connections that their server closed.
inline constexpr Duration kReapInterval = std::chrono::seconds(1);

struct ClientConfig {
  // Idle connections kept for reuse; exchanges beyond this many at once still run, their
  // connections are closed afterwards.
  size_t maxIdleConnections = 64;
  ConnectionConfig connection;
  // How often idle connections are looked at; one closed by its server is closed here too.
  // Zero or less: never (they are closed when taken again, or with the pool).
  Duration reapInterval = kReapInterval;
};

// A pool of connections for exchanges from any number of threads at once. A thread of its
// own closes idle connections that their server closed (every `reapInterval`). Thread-safe.
class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // As Connection::Do, on an idle connection or a new one.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req);

 private:
  void ReapLoop();

  const ClientConfig config_;
  std::mutex mu_;
  std::condition_variable stop_;                   // signalled when stopping_ is set
  bool stopping_ = false;                          // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::thread reaper_;
};

// `s` with every byte but the unreserved ones (letters, digits, "-._~") written "%XX" (upper
// case): a name or value of a URL's query.
std::string QueryEscape(std::string_view s);

}  // namespace velto::httpclient
