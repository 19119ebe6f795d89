// The libcurl transport: a pool of reusable connections of pkg/httpclient. A call ends when
// the caller's Context ends, at once (the exchange's wait is woken by a Context callback).
#include <memory>
#include <string>

#include "pkg/connect/http_client.h"
#include "pkg/httpclient/httpclient.h"

namespace velto::connect {
namespace {

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(HTTPClientConfig config)
      : client_({.maxIdleConnections = config.maxIdleConnections}) {}

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override;

 private:
  httpclient::Client client_;
};

Result<HTTPResponse> CurlHTTPClient::Do(const Context& ctx, const HTTPRequest& req) {
  Result<httpclient::Response> r = client_.Do(ctx, {.url = req.url,
                                                    .header = req.header,
                                                    .body = req.body,
                                                    .maxResponseBytes = req.maxResponseBytes,
                                                    .overflow = httpclient::Overflow::kFail});
  if (!r.ok()) {
    const auto* failed = errors::As<httpclient::TransferError>(r.error());
    if (failed == nullptr) return r.error();  // the Context's own error
    if (failed->failure == httpclient::Failure::kTooLarge) {
      return errors::Wrap(ErrResponseTooLarge(),
                          "answer longer than " + std::to_string(req.maxResponseBytes) + " bytes");
    }
    return errors::New("curl: " + failed->detail);
  }
  return HTTPResponse{
      .status = r->status, .header = std::move(r->header), .body = std::move(r->body)};
}

}  // namespace

const Error& ErrResponseTooLarge() {
  static const Error err = errors::New("response too large");
  return err;
}

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientConfig config) {
  return std::make_shared<CurlHTTPClient>(config);
}

}  // namespace velto::connect
