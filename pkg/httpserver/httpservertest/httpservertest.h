// Test helpers for the HTTP server: a server on a loopback port, a raw-socket client and a
// self-signed TLS context. For tests only.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/httpserver/server.h"

struct ssl_st;
struct ssl_ctx_st;

namespace velto::httpservertest {

// A server serving `mux` on 127.0.0.1 and an ephemeral port, on a thread of its own.
class TestServer {
 public:
  TestServer(httpserver::Config config, const httpserver::ServeMux& mux);
  ~TestServer();
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  httpserver::Server& server() { return *server_; }
  // The result of Serve once it returned.
  Error served();

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Error serveErr_;
};

// A blocking TCP client for protocol tests.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  void ShutdownWrite();
  // Closes with a reset (SO_LINGER zero) instead of a FIN: a client that went away.
  void Reset();
  // Reads until the peer closes or `timeoutMs` passes; returns what arrived.
  std::string ReadAll(int timeoutMs = 10000);
  // Reads one HTTP/1.1 answer with a Content-Length (or none for a bodiless status).
  std::string ReadResponse(int timeoutMs = 10000);
  // True when the peer closed (read returns 0 or a reset) within `timeoutMs`.
  bool WaitClosed(int timeoutMs = 10000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends `request` over TLS (ALPN "http/1.1", the certificate not checked) and returns what
// arrives until the server closes, or until an answer to a kept-alive connection is
// complete. Empty when the handshake fails. Ignores SIGPIPE for the process from its first
// call on.
std::string TlsExchange(int port, std::string_view request, int timeoutMs = 10000);

// A blocking TLS client (ALPN "http/1.1", the certificate not checked) that records how the
// server ended the stream: whether its close_notify came before the TCP connection's end.
// Ignores SIGPIPE for the process, as TlsExchange does.
class TlsClient {
 public:
  enum class End {
    kOpen,         // not ended within the time-out
    kCloseNotify,  // close_notify, then (or with) the TCP end: a clean end
    kTcpOnly,      // the TCP connection ended without close_notify
    kFailed,       // an alert, a reset or another failure (error() tells)
  };
  // Connects and completes the handshake (ok() says whether it did).
  explicit TlsClient(int port, int timeoutMs = 10000);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool ok() const { return ok_; }
  bool Send(std::string_view data);
  // Shuts the sending side of the TCP connection, without close_notify.
  void ShutdownWrite();
  // Reads one answer with a Content-Length, or until the stream ends.
  std::string ReadResponse();
  // Reads until the stream ends (or the time-out); end() tells how it ended.
  std::string ReadAll();
  End end() const { return end_; }
  const std::string& error() const { return error_; }

 private:
  // Reads once more into pending_; false once the stream ended.
  bool ReadMore();
  RawClient raw_;
  ::ssl_st* ssl_ = nullptr;
  ::ssl_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
  End end_ = End::kOpen;
  std::string error_;
  std::string pending_;
};

// A TLS context with a fresh self-signed certificate for "localhost" and 127.0.0.1.
std::shared_ptr<ssl_ctx_st> SelfSignedTls();

}  // namespace velto::httpservertest
