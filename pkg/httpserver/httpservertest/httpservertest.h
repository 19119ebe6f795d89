// Test helpers for the HTTP server: a server on a loopback port, a raw-socket client and a
// self-signed TLS context. For tests only.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/httpserver/server.h"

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

// A TLS context with a fresh self-signed certificate for "localhost" and 127.0.0.1.
std::shared_ptr<ssl_ctx_st> SelfSignedTls();

}  // namespace velto::httpservertest
