/*
 * Puts a fixed set of headers on outgoing calls. NewHeaderInjector checks the table and makes its
 * names canonical once, so the call paths can set the entries without checking again. The
 * resulting list is immutable and shared by the interceptor, the functions it wraps and the client
 * streams they open. Unary requests get the headers before the next step runs, client streams on
 * their first Send.
 */
#include "pkg/rpc/interceptor/interceptor.h"

#include <utility>
#include <vector>

namespace velto::interceptor {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;  // canonical names

void SetHeaders(const Headers& headers, connect::Header& target) {
  for (const auto& [name, value] : headers) target.Set(name, value);
}

// One open client stream: the headers go on before the first message only.
class streamingClientInterceptor final : public connect::StreamingClientConn {
 public:
  streamingClientInterceptor(std::unique_ptr<connect::StreamingClientConn> conn,
                             std::shared_ptr<const Headers> headers)
      : conn_(std::move(conn)), headers_(std::move(headers)) {}

  Error Send(const google::protobuf::Message& msg) override {
    // The flag is set before the message goes out, so a failed first Send does not cause the
    // headers to be applied again. Values the caller sets before that Send are replaced under the
    // same names; later changes stay.
    if (!headersSet_) {
      SetHeaders(*headers_, conn_->RequestHeader());
      headersSet_ = true;
    }
    return conn_->Send(msg);
  }
  connect::Header& RequestHeader() override { return conn_->RequestHeader(); }

  const connect::CallInfo& info() const override { return conn_->info(); }
  Error CloseRequest() override { return conn_->CloseRequest(); }
  Error Receive(google::protobuf::Message& msg) override { return conn_->Receive(msg); }
  const connect::Header& ResponseHeader() const override { return conn_->ResponseHeader(); }
  const connect::Header& ResponseTrailer() const override { return conn_->ResponseTrailer(); }
  Error CloseResponse() override { return conn_->CloseResponse(); }

 private:
  std::unique_ptr<connect::StreamingClientConn> conn_;
  // Shared ownership lets a stream outlive the interceptor that opened it.
  std::shared_ptr<const Headers> headers_;
  bool headersSet_ = false;  // confined to the stream's sending thread
};

class headerInterceptor final : public connect::Interceptor {
 public:
  explicit headerInterceptor(Headers headers)
      : headers_(std::make_shared<const Headers>(std::move(headers))) {}

  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    return
        [headers = headers_, next = std::move(next)](const Context& ctx, connect::AnyRequest& req) {
          SetHeaders(*headers, req.header());
          return next(ctx, req);
        };
  }

  connect::StreamingClientFunc WrapStreamingClient(
      connect::StreamingClientFunc next) const override {
    return [headers = headers_, next = std::move(next)](
               const Context& ctx,
               const connect::CallInfo& info) -> std::unique_ptr<connect::StreamingClientConn> {
      auto conn = next(ctx, info);
      // A missing stream is passed on as null; wrapping it would hide the failure from the caller
      // until the first call dereferenced it.
      if (!conn) return conn;
      return std::make_unique<streamingClientInterceptor>(std::move(conn), headers);
    };
  }

  connect::StreamingHandlerFunc WrapStreamingHandler(
      connect::StreamingHandlerFunc next) const override {
    return next;
  }

 private:
  std::shared_ptr<const Headers> headers_;
};

}  // namespace

Result<std::shared_ptr<const connect::Interceptor>> NewHeaderInjector(
    const std::map<std::string, std::string>& headers) {
  Headers canonical;
  for (const auto& [name, value] : headers) {
    if (!connect::ValidHeaderName(name)) {
      return errors::New("invalid header name \"" + name + "\"");
    }
    if (!connect::ValidHeaderValue(value)) {
      return errors::New("invalid value of header \"" + name +
                         "\": it contains a control character (such as CR or LF)");
    }
    std::string key = connect::CanonicalHeaderKey(name);
    // The map's keys are case-sensitive, so "Authorization" and "authorization" can both be
    // present and become the same key here. Without this check the later entry would silently
    // replace the earlier one when the headers are set.
    for (const auto& [have, unused] : canonical) {
      if (have == key) return errors::New("header \"" + key + "\" given twice");
    }
    canonical.emplace_back(std::move(key), value);
  }
  return std::shared_ptr<const connect::Interceptor>(
      std::make_shared<headerInterceptor>(std::move(canonical)));
}

}  // namespace velto::interceptor
