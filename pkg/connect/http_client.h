// The HTTP transport under the Connect runtime: one POST, one answer. `NewHTTPClient` gives
// the libcurl implementation (a pkg/httpclient `Client`), which keeps a pool of connections
// (HTTP/1.1 keep-alive; HTTP/2 when a TLS server offers it; an idle one that the server closed
// is closed within a second) and has no time-out of its own: a call ends when the caller's
// Context ends.
//
//   auto http = connect::NewHTTPClient();
//   Result<HTTPResponse> r = http->Do(ctx, {.url = url, .header = h, .body = bytes});
//
// Thread-safe: one client serves every thread; it must outlive the calls made through it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/connect/header.h"

namespace velto::connect {

// The largest answer body the runtime reads unless told otherwise (WithReadMaxBytes).
inline constexpr size_t kDefaultReadMaxBytes = 4 << 20;

struct HTTPRequest {
  std::string_view url;
  const Header* header = nullptr;  // sent as given (names and values already checked)
  std::string_view body;           // sent as a POST body
  size_t maxResponseBytes = kDefaultReadMaxBytes;
};

struct HTTPResponse {
  int status = 0;
  Header header;
  std::string body;
};

// Returned (wrapped) by `Do` when the answer body is longer than maxResponseBytes.
const Error& ErrResponseTooLarge();

// Anything that performs one HTTP request.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request and reads the whole answer. Fails with the Context's error
  // (Canceled() or DeadlineExceeded()) when `ctx` ends first, with ErrResponseTooLarge(),
  // or with a transport error (refused connection, reset, TLS, ...).
  [[nodiscard]] virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) = 0;
};

struct HTTPClientConfig {
  // Idle connections kept for reuse; calls beyond this many at once still run, their
  // connections are closed afterwards.
  size_t maxIdleConnections = 64;
};

// The libcurl client.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientConfig config = {});

}  // namespace velto::connect
