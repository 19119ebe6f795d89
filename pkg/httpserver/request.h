// Request and ResponseWriter: what a handler of the HTTP server receives.
//
//   void Hello(httpserver::ResponseWriter& w, httpserver::Request& r) {
//     std::string body;
//     if (Error err = r.Body().ReadAll(body)) { ... }    // bounded by the server's limit
//     w.Header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     (void)w.Write("hello " + std::string(r.Path()));
//   }
//
// Handlers run on worker threads that may block; the request, its body and the writer are
// confined to one request (used by the threads of that request only) and must not be kept
// after the handler returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpserver/header.h"

namespace velto::httpserver {

// The error a body read reports once the body is longer than the server's body limit:
// "http: request body too large". Compare with errors::Is.
const Error& ErrBodyTooLarge();

// The request body. The server has already received it (up to its body limit) when the
// handler runs, so reads never wait on the network. Confined to one request.
class Body {
 public:
  Body() = default;
  Body(std::string data, Error tail) : data_(std::move(data)), tail_(std::move(tail)) {}

  // Copies up to `n` bytes into `dst`; returns the count, 0 at the end. After the last
  // byte, a body that was cut at the limit returns ErrBodyTooLarge() (once per read).
  [[nodiscard]] Error Read(char* dst, size_t n, size_t& got);
  // Appends the rest of the body to `out`. On a body cut at the limit, `out` holds the
  // bytes up to the limit and the error is ErrBodyTooLarge().
  [[nodiscard]] Error ReadAll(std::string& out);
  // Ends reading; later reads see the end. Never fails for a received body.
  [[nodiscard]] Error Close();
  // Replaces the content with `data` (a reader over bytes already read).
  void Reset(std::string data);
  // Reads the rest of the body as ReadAll does, without copying: `out` views the bytes,
  // which stay valid while this Body lives and is not assigned or Reset.
  [[nodiscard]] Error ReadAllInPlace(std::string_view& out);
  // Makes the body a reader over its last `n` bytes again (the ones ReadAllInPlace gave):
  // not closed, nothing reported after them. As Reset with those bytes, without a copy.
  void Rewind(size_t n);
  // The bytes not read yet (no copy).
  std::string_view Remaining() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error tail_;  // reported after the data; nil for a complete body
  bool closed_ = false;
};

class Request {
 public:
  std::string Method;      // "GET", "POST", ...
  std::string Target;      // the request target as sent ("/a%20b?x=1")
  std::string RawQuery;    // the text after "?", undecoded
  std::string Proto;       // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string Host;        // the Host header or the :authority pseudo header
  std::string RemoteAddr;  // the peer's "ip:port" ("[::1]:port" for IPv6)
  httpserver::Header Header;
  int64_t ContentLength = -1;  // -1 when unknown (chunked or none announced on HTTP/2)
  bool TLS = false;
  // The registered pattern that matched (set by ServeMux), e.g. "POST /v1/x".
  std::string Pattern;

  // The decoded path ("/a b"), used for routing.
  const std::string& Path() const { return path_; }
  void SetPath(std::string p) { path_ = std::move(p); }

  // Done when the client went away, the connection broke or the server closed it.
  const velto::Context& Context() const { return ctx_; }
  void SetContext(velto::Context ctx) { ctx_ = std::move(ctx); }

  // When the connection's write time-out ends for this request (Config::WriteTimeout after
  // the end of its head): an answer the handler hands back later is never sent. Set by the
  // server before the handler runs; time_point::max() for a request the server did not read.
  std::chrono::steady_clock::time_point WriteDeadline() const { return writeDeadline_; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point at) { writeDeadline_ = at; }

  httpserver::Body& Body() { return body_; }

 private:
  std::string path_;
  velto::Context ctx_;
  std::chrono::steady_clock::time_point writeDeadline_ =
      std::chrono::steady_clock::time_point::max();
  httpserver::Body body_;
};

// Writes one answer. The status and headers are sent with the first body byte or when the
// handler returns; the body is collected and sent when the handler returns (answers of this
// server are small documents), so `Write` never blocks on a slow client.
// Confined to one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual httpserver::Header& Header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (fixing status 200 when no status was written).
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
  // Fixes the status and headers; the bytes go out when the handler returns.
  virtual void Flush() = 0;
};

}  // namespace velto::httpserver
