// Our Connect RPC runtime, unary calls over the protobuf codec: typed clients, request and
// response wrappers with headers, interceptors and RPC errors. One client serves one
// procedure; a call is an HTTP POST of the unframed message to the client's URL with
// "Content-Type: application/proto", "Connect-Protocol-Version: 1" and, when the Context has
// a deadline, "Connect-Timeout-Ms". Requests are not compressed.
//
//   auto http = connect::NewHTTPClient();
//   connect::Client<ctrlv1::PromoteRequest, ctrlv1::PromoteResponse> promote(
//       http, "http://ctrl:7091/ctrl.v1.DeployService/Promote",
//       {connect::WithSchema(method), connect::WithInterceptors({auth})});
//   connect::Request<ctrlv1::PromoteRequest> req(msg);
//   Result<std::unique_ptr<connect::Response<ctrlv1::PromoteResponse>>> resp =
//       promote.CallUnary(ctx, req);
//
// Failures are `RPCError`s (pkg/connect/error.h): the code of a Connect error body, else a
// code derived from the HTTP status; `unavailable` for transport failures and for a URL that
// cannot be parsed (the client is still built; its calls fail); `deadline_exceeded` or
// `canceled` when the Context ends first, with the Context's error as cause; `internal` for
// a 200 answer whose body cannot be decoded; `resource_exhausted` for an answer larger than
// the read limit.
//
// Streaming calls have no transport here; the stream types below exist so interceptors
// can be written (and tested) against the full interface.
//
// Thread-safety: clients and interceptors are thread-safe; requests and responses are
// confined to one call.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/panic.h"
#include "pkg/base/result.h"
#include "pkg/connect/code.h"
#include "pkg/connect/error.h"
#include "pkg/connect/header.h"
#include "pkg/connect/http_client.h"

namespace velto::connect {

enum class StreamType { kUnary, kClient, kServer, kBidi };

// What is being called.
struct CallInfo {
  std::string procedure;  // "/ctrl.v1.DeployService/CreateDeployment"
  StreamType streamType = StreamType::kUnary;
  bool isClient = true;
  const google::protobuf::MethodDescriptor* schema = nullptr;  // may be null
};

// ---------------------------------------------------------------------------------------
// Requests and responses.

class AnyRequest {
 public:
  virtual ~AnyRequest() = default;
  virtual const google::protobuf::Message& Any() const = 0;
  Header& header() { return header_; }
  const Header& header() const { return header_; }
  const CallInfo& info() const { return info_; }
  void set_info(CallInfo info) { info_ = std::move(info); }

 private:
  Header header_;
  CallInfo info_;
};

template <class T>
class Request final : public AnyRequest {
 public:
  Request() = default;
  explicit Request(T msg) : msg_(std::move(msg)) {}
  const T& Msg() const { return msg_; }
  T& Msg() { return msg_; }
  const google::protobuf::Message& Any() const override { return msg_; }

 private:
  T msg_;
};

class AnyResponse {
 public:
  virtual ~AnyResponse() = default;
  virtual google::protobuf::Message& Any() = 0;
  Header& header() { return header_; }
  const Header& header() const { return header_; }

 private:
  Header header_;
};

template <class T>
class Response final : public AnyResponse {
 public:
  const T& Msg() const { return msg_; }
  T& Msg() { return msg_; }
  google::protobuf::Message& Any() override { return msg_; }

 private:
  T msg_;
};

// ---------------------------------------------------------------------------------------
// Interceptors.

using UnaryFunc = std::function<Result<std::unique_ptr<AnyResponse>>(const Context&, AnyRequest&)>;

// One open client stream, as a streaming interceptor sees it.
class StreamingClientConn {
 public:
  virtual ~StreamingClientConn() = default;
  virtual const CallInfo& info() const = 0;
  virtual Error Send(const google::protobuf::Message& msg) = 0;
  virtual Header& RequestHeader() = 0;
  virtual Error CloseRequest() = 0;
  virtual Error Receive(google::protobuf::Message& msg) = 0;
  virtual const Header& ResponseHeader() const = 0;
  virtual const Header& ResponseTrailer() const = 0;
  virtual Error CloseResponse() = 0;
};
using StreamingClientFunc =
    std::function<std::unique_ptr<StreamingClientConn>(const Context&, const CallInfo&)>;

// One stream being served, as a streaming interceptor sees it.
class StreamingHandlerConn {
 public:
  virtual ~StreamingHandlerConn() = default;
  virtual const CallInfo& info() const = 0;
  virtual Error Receive(google::protobuf::Message& msg) = 0;
  virtual const Header& RequestHeader() const = 0;
  virtual Error Send(const google::protobuf::Message& msg) = 0;
  virtual Header& ResponseHeader() = 0;
  virtual Header& ResponseTrailer() = 0;
};
using StreamingHandlerFunc = std::function<Error(const Context&, StreamingHandlerConn&)>;

// Wraps the steps of a call. Each Wrap runs once, when a client is built; the function it
// returns runs on every call and must be thread-safe.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual UnaryFunc WrapUnary(UnaryFunc next) const = 0;
  virtual StreamingClientFunc WrapStreamingClient(StreamingClientFunc next) const = 0;
  virtual StreamingHandlerFunc WrapStreamingHandler(StreamingHandlerFunc next) const = 0;
};

// ---------------------------------------------------------------------------------------
// Client options.

struct ClientConfig {
  // Applied in order: the first is outermost (sees the request first).
  std::vector<std::shared_ptr<const Interceptor>> interceptors;
  const google::protobuf::MethodDescriptor* schema = nullptr;
  size_t readMaxBytes = kDefaultReadMaxBytes;
};
using ClientOption = std::function<void(ClientConfig&)>;

ClientOption WithInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors);
// The method's descriptor; when given, the client checks that its message types match.
ClientOption WithSchema(const google::protobuf::MethodDescriptor* method);
// Answers with a longer body fail with resource_exhausted.
ClientOption WithReadMaxBytes(size_t limit);

// ---------------------------------------------------------------------------------------
// The untyped core of a unary client (internal; use Client<Req, Resp>).

namespace internal {

class UnaryCore {
 public:
  UnaryCore(std::shared_ptr<HTTPClient> http, std::string url, ClientConfig config);
  const CallInfo& info() const { return info_; }
  const ClientConfig& config() const { return config_; }
  // One call on the wire: sends `req` and decodes the answer into `out`.
  Error Do(const Context& ctx, const AnyRequest& req, google::protobuf::Message& out,
           Header& responseHeader) const;

 private:
  std::shared_ptr<HTTPClient> http_;
  std::string url_;
  Error urlError_;  // set when the URL cannot be used; every call fails with it
  CallInfo info_;
  ClientConfig config_;
};

// The error for a Context that ended: deadline_exceeded or canceled, caused by `ctxErr`.
Error ContextError(const Error& ctxErr);

}  // namespace internal

// A unary client of one procedure. Thread-safe.
template <class Req, class Resp>
class Client {
 public:
  Client(std::shared_ptr<HTTPClient> http, std::string url, std::vector<ClientOption> options = {});

  // Performs the call through the interceptors. `req` gets the client's CallInfo; interceptors
  // may change its headers.
  [[nodiscard]] Result<std::unique_ptr<Response<Resp>>> CallUnary(const Context& ctx,
                                                                  Request<Req>& req) const;

  const CallInfo& info() const { return core_->info(); }

 private:
  std::shared_ptr<const internal::UnaryCore> core_;
  UnaryFunc call_;
};

template <class Req, class Resp>
Client<Req, Resp>::Client(std::shared_ptr<HTTPClient> http, std::string url,
                          std::vector<ClientOption> options) {
  ClientConfig config;
  for (const auto& opt : options) opt(config);
  if (config.schema != nullptr && (config.schema->input_type() != Req::descriptor() ||
                                   config.schema->output_type() != Resp::descriptor())) {
    Panic("connect: schema " + config.schema->full_name() + " does not match " +
          Req::descriptor()->full_name() + " -> " + Resp::descriptor()->full_name());
  }
  auto core = std::make_shared<const internal::UnaryCore>(std::move(http), std::move(url),
                                                          std::move(config));
  core_ = core;
  call_ = [core](const Context& ctx, AnyRequest& req) -> Result<std::unique_ptr<AnyResponse>> {
    auto resp = std::make_unique<Response<Resp>>();
    if (Error err = core->Do(ctx, req, resp->Msg(), resp->header())) return err;
    return std::unique_ptr<AnyResponse>(std::move(resp));
  };
  const auto& interceptors = core->config().interceptors;
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) {
    if (*it) call_ = (*it)->WrapUnary(std::move(call_));
  }
}

template <class Req, class Resp>
Result<std::unique_ptr<Response<Resp>>> Client<Req, Resp>::CallUnary(const Context& ctx,
                                                                     Request<Req>& req) const {
  req.set_info(core_->info());
  Result<std::unique_ptr<AnyResponse>> any = call_(ctx, req);
  if (!any.ok()) return any.error();
  if (!*any) return NewError(Code::kInternal, "interceptor returned no response");
  auto* typed = dynamic_cast<Response<Resp>*>(any->get());
  if (typed == nullptr) {
    return NewError(Code::kInternal, "interceptor returned a response of another type");
  }
  any->release();
  return std::unique_ptr<Response<Resp>>(typed);
}

}  // namespace velto::connect
