/*
 * Builds the option closures that fill a ClientConfig and carries one unary call from message to
 * decoded answer. The core's constructor does the work that depends only on URL and options; Do is
 * const and reads those members on every call. Do rejects a bad URL or an ended Context before it
 * copies the headers, serializes and sends. After a failed exchange or a non-200 answer it asks
 * the Context again, whose end outranks what the transport or server reported.
 */
#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "pkg/connect/connect.h"
#include "pkg/connect/protocol.h"

namespace velto::connect {

namespace {
inline constexpr std::string_view kUserAgent = "velto-connect/1";
}  // namespace

ClientOption WithInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors) {
  return [interceptors = std::move(interceptors)](ClientConfig& c) {
    // Appends rather than replaces, so using the option twice keeps both lists, with the earlier
    // one outermost.
    c.interceptors.insert(c.interceptors.end(), interceptors.begin(), interceptors.end());
  };
}

ClientOption WithSchema(const google::protobuf::MethodDescriptor* method) {
  return [method](ClientConfig& c) { c.schema = method; };
}

ClientOption WithReadMaxBytes(size_t limit) {
  return [limit](ClientConfig& c) { c.readMaxBytes = limit; };
}

namespace internal {
namespace {

// Parsing up front means a bad base URL shows up at every call with a clear text, instead
// of as an obscure transport failure.
Error CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) {
      scheme = s;
      curl_free(s);
    }
  }
  // Freed before any return below; the error text comes from rc alone and no longer needs the
  // handle.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return NewError(Code::kUnavailable, "invalid URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  if (scheme != "http" && scheme != "https") {
    return NewError(Code::kUnavailable,
                    "invalid URL \"" + url + "\": scheme must be http or https");
  }
  return Error();
}

}  // namespace

Error ContextError(const Error& ctxErr) {
  // Any Context error that is not a deadline counts as canceled.
  Code code = errors::Is(ctxErr, DeadlineExceeded()) ? Code::kDeadlineExceeded : Code::kCanceled;
  return NewErrorWithCause(code, ctxErr);
}

UnaryCore::UnaryCore(std::shared_ptr<HTTPClient> http, std::string url, ClientConfig config)
    : http_(std::move(http)), url_(std::move(url)), config_(std::move(config)) {
  // Reads the member url_, because the parameter url has already been moved from.
  urlError_ = CheckURL(url_);
  info_.procedure = ProcedureFromURL(url_);
  info_.streamType = StreamType::kUnary;
  info_.isClient = true;
  info_.schema = config_.schema;
}

Error UnaryCore::Do(const Context& ctx, const AnyRequest& req, google::protobuf::Message& out,
                    Header& responseHeader) const {
  if (urlError_) return urlError_;
  if (Error err = ctx.Err()) return ContextError(err);

  // Works on a copy, so the protocol headers set below never appear in the caller's request.
  Header header = req.header();
  for (const auto& [name, value] : header.fields()) {
    // The value is never quoted: it may be a credential.
    if (!ValidHeaderName(name)) {
      return NewError(Code::kInternal, "invalid request header name \"" + name + "\"");
    }
    if (!ValidHeaderValue(value)) {
      return NewError(Code::kInternal,
                      "invalid value of request header \"" + name + "\": control character");
    }
  }
  header.Set("Content-Type", std::string(kContentTypeProto));
  header.Set(kProtocolVersionHeader, std::string(kProtocolVersion));
  // The timeout comes from the Context alone: a value set by the caller or an interceptor is
  // dropped, even when there is no deadline.
  header.Del(kTimeoutHeader);
  if (!header.Has("User-Agent")) header.Set("User-Agent", std::string(kUserAgent));
  if (auto deadline = ctx.Deadline()) {
    auto remaining = *deadline - std::chrono::steady_clock::now();
    // The deadline can pass between the check at the top and here; a zero or negative rest ends
    // the call instead of being encoded.
    if (remaining <= std::chrono::nanoseconds::zero()) return ContextError(DeadlineExceeded());
    header.Set(kTimeoutHeader, EncodeTimeout(remaining));
  }

  std::string body;
  if (!req.Any().SerializeToString(&body)) {
    return NewError(Code::kInternal, "marshal " + req.Any().GetTypeName() + ": failed");
  }

  Result<HTTPResponse> resp = http_->Do(
      ctx,
      HTTPRequest{
          .url = url_, .header = &header, .body = body, .maxResponseBytes = config_.readMaxBytes});
  if (!resp.ok()) {
    // Must come before the other cases, or a call ended by its own Context would be reported as
    // unavailable.
    if (Error err = ctx.Err()) return ContextError(err);
    if (errors::Is(resp.error(), ErrResponseTooLarge())) {
      return NewErrorWithCause(Code::kResourceExhausted, resp.error());
    }
    return NewErrorWithCause(Code::kUnavailable, resp.error());
  }
  if (resp->status != 200) {
    Error err = DecodeErrorAnswer(resp->status, resp->header, resp->body);
    // A server that gave up because our deadline passed answers first; the caller still
    // learns that its own Context ended.
    if (Error ctxErr = ctx.Err()) return ContextError(ctxErr);
    return err;
  }
  if (Error err = CheckSuccessAnswer(resp->header)) return err;
  if (!out.ParseFromString(resp->body)) {
    return NewError(Code::kInternal, "unmarshal into " + out.GetTypeName() + ": invalid wire data");
  }
  // Moved only after the body has parsed, so a failed call leaves the caller's header untouched.
  responseHeader = std::move(resp->header);
  return Error();
}

}  // namespace internal
}  // namespace velto::connect
