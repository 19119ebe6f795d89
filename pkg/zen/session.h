// Session: the per-request state that every middleware and route handler receives.
//
//   Error Handle(const Context& ctx, zen::Session& s) {
//     auto [req, err] = zen::BindBody<openapi::V1DeployGetDeploymentRequestBody>(s);
//     if (err) return err;
//     auto p = s.GetPrincipal();                 // set by authentication
//     if (!p.ok()) return p.error();
//     openapi::V1DeployGetDeploymentResponseBody res;
//     res.Meta.RequestId = s.RequestID();
//     return s.JSON(200, res);                   // {"data":...,"meta":{"requestId":"req_..."}}
//   }
//
// A session carries the request id ("req_" and nine letters or digits), the request with its
// body (up to the server's limit; a view of the bytes the request owns, never a copy) and,
// once parsed, the body's JSON document, a response writer that records the
// status, the status and body of the answer, an internal error text for logs, the flag for
// request logging to the analytics store and the authenticated principal. The server takes
// sessions from a pool, fills them with `Init` and resets them when the request ends.
//
// JSON answers are written in the system's form (pkg/json): compact, no trailing line feed,
// <, > and & escaped. A value is encoded by `ToJson(json::Writer&, const T&)` found by
// argument-dependent lookup (the generated records of svc/api/openapi have one), or is an
// nlohmann::ordered_json. Request bodies are parsed by json::ParseDocument (linear time,
// bounded nesting, numbers within a double; pkg/json/document.h) and decoded by
// `Error FromJson(const json::Value&, T&)`, found the same way.
//
// Confined to one request: used by the threads of its own request only, and never kept after
// the request ended (it is reset and handed to another request).
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/httpserver/request.h"
#include "pkg/json/document.h"
#include "pkg/json/json.h"

namespace velto::principal {
struct Principal;
}

namespace velto::zen {

using Request = httpserver::Request;
using ResponseWriter = httpserver::ResponseWriter;
using Header = httpserver::Header;

// "hijack not supported" and "push not supported": this server hands out neither the
// connection nor server pushes.
const Error& ErrHijackNotSupported();
const Error& ErrPushNotSupported();

// "answer not delivered", with the internal message "answer not delivered: the connection's
// write deadline passed": recorded on the wide event and the request span of a request whose
// answer the server will not send (AnswerLost).
const Error& ErrAnswerNotDelivered();

// Wraps the connection's writer and remembers the status that went out first.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter* w = nullptr) : w_(w) {}
  zen::Header& Header() override { return w_->Header(); }
  // The first call records the status and passes it on; later calls are ignored.
  void WriteHeader(int status) override;
  // Records 200 when nothing was written yet, then passes the bytes on.
  [[nodiscard]] Error Write(std::string_view data) override;
  void Flush() override;
  [[nodiscard]] Error Hijack() { return ErrHijackNotSupported(); }
  [[nodiscard]] Error Push(std::string_view) { return ErrPushNotSupported(); }
  ResponseWriter* Unwrap() const { return w_; }

  int statusCode() const { return statusCode_; }
  bool written() const { return written_; }

 private:
  ResponseWriter* w_;
  int statusCode_ = 0;
  bool written_ = false;
};

// True for request bodies the session leaves unread for the handler: "Content-Type" values
// beginning with "application/grpc" or "application/connect+" (exact case).
bool IsStreamingContentType(std::string_view contentType);

// The "Accept" rule of problem documents: "application/problem+json" when an item (before
// any ";", trimmed) is "*/*", "application/*" or "application/problem+json", else
// "application/json". Pure.
std::string_view ProblemContentType(std::string_view accept);

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Prepares the session for one request: a new request id, the recorder around `w`, and
  // the body (a view of the request's bytes) unless its content type streams. A body longer
  // than `maxBodySize` (when positive) fails with request_body_too_large.
  [[nodiscard]] Error Init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize);
  // What Init returned for this request (nil when it succeeded). A body that was not read
  // whole cannot be validated or bound, so steps that would read it answer this error
  // instead (a body over the limit is then 413 on every route, not a validation failure).
  const Error& InitError() const { return initError_; }
  // Empties every field; `ShouldLogRequestToClickHouse` is true again.
  void Reset();

  const std::string& RequestID() const { return requestID_; }
  bool HasRequest() const { return r_ != nullptr; }
  zen::Request& Request() const { return *r_; }
  // The recording writer.
  zen::ResponseWriter& ResponseWriter() { return w_; }
  // The status that went out first; 0 before anything was written.
  int StatusCode() const { return w_.Unwrap() != nullptr ? w_.statusCode() : 200; }
  // Whether the answer can no longer reach the client: the connection's write deadline
  // (Request::WriteDeadline) has passed, and the server closes the connection (or resets the
  // stream) rather than send it. Decided by the first call and fixed for the rest of the
  // request, so that the wide event and the metrics of a request agree; the recording
  // middlewares ask once the steps inside them have returned.
  bool AnswerLost() const;
  std::string_view UserAgent() const { return r_->Header.Get("User-Agent"); }
  // The client's address: the first non-empty "X-Forwarded-For" entry, else the peer, each
  // without its port.
  std::string Location() const;

  void SetPrincipal(std::shared_ptr<const principal::Principal> p) { principal_ = std::move(p); }
  // The principal; none stored: missing (of authentication) "You must authenticate...".
  [[nodiscard]] Result<std::shared_ptr<const principal::Principal>> GetPrincipal() const;
  // The principal, or null when none is stored (no error is built for its absence).
  const std::shared_ptr<const principal::Principal>& Principal() const { return principal_; }

  void SetInternalError(std::string text) { internalError_ = std::move(text); }
  const std::string& InternalError() const { return internalError_; }
  void DisableClickHouseLogging() { logRequestToClickHouse_ = false; }
  bool ShouldLogRequestToClickHouse() const { return logRequestToClickHouse_; }

  // The body as Init read it (empty for streaming content types): a view of the request's
  // own bytes, valid until Reset.
  std::string_view RequestBody() const { return requestBody_; }
  // The body parsed as JSON, kept for the rest of the request: empty until the validation
  // middleware parses it, which validates this document; BindBody then binds it rather
  // than parsing the body again.
  std::optional<Result<json::Document>>& ParsedBody() { return parsedBody_; }
  // What the last send (or SetResponseBody) recorded.
  int ResponseStatus() const { return responseStatus_; }
  const std::string& ResponseBody() const { return responseBody_; }
  void SetResponseBody(std::string body) { responseBody_ = std::move(body); }

  // Decodes the body as JSON into `dst` (keys match without regard to case, unknown keys
  // are ignored), from ParsedBody when it holds a parse and else from a parse of its own.
  // Failure, an empty body included: "The request body was not valid JSON.".
  template <class T>
  [[nodiscard]] Error BindBody(T& dst) const;
  // Fills the fields that `T::QueryFields()` lists from the query string (query.h).
  template <class T>
  [[nodiscard]] Error BindQuery(T& dst) const;

  // Appends a response header value under the canonical form of `key`.
  void AddHeader(std::string_view key, std::string_view value) { w_.Header().Add(key, value); }

  [[nodiscard]] Error Send(int status, std::string body) { return send(status, std::move(body)); }
  // Encodes `value`, adds "Content-Type: application/json" and sends.
  template <class T>
  [[nodiscard]] Error JSON(int status, const T& value) {
    std::string body = EncodeJSON(value);
    AddHeader("Content-Type", "application/json");
    return send(status, std::move(body));
  }
  // As JSON, with the content type of the Accept rule (ProblemContentType).
  template <class T>
  [[nodiscard]] Error ProblemJSON(int status, const T& value) {
    std::string body = EncodeJSON(value);
    AddHeader("Content-Type", ProblemContentType(r_->Header.Get("Accept")));
    return send(status, std::move(body));
  }
  // Set "Content-Type" to "text/html" or "text/plain" (replacing earlier values) and send.
  [[nodiscard]] Error HTML(int status, std::string body);
  [[nodiscard]] Error Plain(int status, std::string body);

  template <class T>
  static std::string EncodeJSON(const T& value) {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
      return json::Encode(nlohmann::ordered_json(value));
    } else {
      json::Writer w;
      ToJson(w, value);
      return w.Take();
    }
  }

 private:
  [[nodiscard]] Error send(int status, std::string body);
  [[nodiscard]] Error init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize);
  [[nodiscard]] static Error WrapDecodeError(Error err);

  std::string requestID_;
  StatusRecorder w_;
  zen::Request* r_ = nullptr;
  std::string_view requestBody_;
  std::optional<Result<json::Document>> parsedBody_;
  int responseStatus_ = 0;
  std::string responseBody_;
  bool logRequestToClickHouse_ = true;
  std::string internalError_;
  std::shared_ptr<const principal::Principal> principal_;
  Error initError_;
  mutable std::optional<bool> answerLost_;  // once AnswerLost decided
};

// Binds the body into a new T; the T comes back (partly filled) also on failure, with the
// error wrapped as invalid_input "The request body is invalid. The request body was not
// valid JSON.".
template <class T>
struct Bound {
  T value;
  Error error;
  bool ok() const { return !error; }
};
template <class T>
[[nodiscard]] Bound<T> BindBody(Session& s) {
  Bound<T> out;
  Error err = s.BindBody(out.value);
  if (err) {
    out.error = fault::Wrap(err, fault::Code(codes::App.Validation.InvalidInput.URN()),
                            fault::Internal("invalid request body"),
                            fault::Public("The request body is invalid."));
  }
  return out;
}

template <class T>
Error Session::BindBody(T& dst) const {
  auto bind = [&](const Result<json::Document>& parsed) {
    if (!parsed.ok()) return WrapDecodeError(parsed.error());
    return WrapDecodeError(FromJson(parsed->Root(), dst));
  };
  if (parsedBody_) return bind(*parsedBody_);
  return bind(json::ParseDocument(requestBody_));
}

}  // namespace velto::zen

#include "pkg/zen/query.h"  // BindQuery
