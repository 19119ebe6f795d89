// The request validator: checks each request against the API's OpenAPI document before
// authentication and the handler run.
//
//   auto v = validation::New(document);          // once, at start-up; fails on a broken document
//   if (!v.ok()) return v.error();
//   auto [ok, answer] = (*v)->Validate(ctx, validation::Request{
//       .method = "POST", .path = "/v1/deploy.getDeployment",
//       .headers = {{"Content-Type", "application/json"}}, .body = R"({"deploymentId":"d_1"})"});
//   if (!ok) ...;  // answer 400 with `answer`, written in the service's own answer record
//
// What a request must satisfy, all taken from the document: its path and method are
// declared; an operation with bearer (or basic) security carries a non-empty "Authorization"
// header (its value is authentication's business); an operation with a required body carries
// a "Content-Type" the operation declares; a JSON body is present, parses and conforms to the
// schema (schema.h). When several rules break, errors are ordered by validation type and then
// by message (byte order) and only the first is reported.
//
// Thread-safe: one Validator is built at start-up and shared by every request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/json/document.h"

namespace velto::validation {

struct HeaderField {
  std::string_view name;  // any case
  std::string_view value;
};

// The parts of an HTTP request the validator reads; the views must outlive the call.
struct Request {
  std::string_view method;  // e.g. "POST"
  std::string_view path;    // as received; a "?query" suffix is ignored
  std::vector<HeaderField> headers;
  std::string_view body;
  // Where the parse of `body` is kept, or null. The validator reads the parse kept there, or
  // parses `body` into it when none is, so that the caller binds the document it validated
  // instead of parsing the body again.
  std::optional<Result<json::Document>>* parsedBody = nullptr;

  // The first value of the header `name` (compared without regard to case); "" when absent.
  std::string_view Header(std::string_view name) const;
};

// The request id that `Validate` puts into the answer's meta, when the context carries one
// (the validation middleware overwrites it with the session's request id anyway).
inline const ContextKey<std::string> kRequestIDKey;

// The detail of an answer whose failure carried no error of its own (never expected).
inline constexpr std::string_view kDefaultDetail = "One or more fields failed validation";

// One broken rule, as a rejected request is told it.
struct Violation {
  std::optional<std::string> Fix;
  std::string Location;
  std::string Message;
};

// What a request that breaks the document is told: the problem details of its 400 answer and
// the answer's meta. The validator knows no answer format; the service writes these fields in
// its own answer record.
struct Rejection {
  struct Details {
    std::string Detail;
    std::vector<Violation> Errors;
    int64_t Status = 0;
    std::string Title;
    std::string Type;
  };
  struct RequestMeta {
    std::string RequestId;
  };
  Details Error;
  RequestMeta Meta;
};

class Validator {
 public:
  struct Compiled;

  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // True and an empty answer when the request conforms; otherwise false and the 400 answer.
  // Never fails. Opens the span "openapi.Validate".
  std::pair<bool, Rejection> Validate(const Context& ctx, const Request& request) const;

 private:
  friend Result<std::unique_ptr<Validator>> New(std::string_view);
  explicit Validator(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> validator_;
};

// Builds the validator over an OpenAPI 3.1 document in YAML (the service hands it its own).
// Errors:
//   "failed to create OpenAPI document": not YAML, or not an OpenAPI 3.1 document;
//   "failed to create validator": the validator cannot be built from it (an unsupported schema
//       keyword or security scheme, an unresolvable reference of a request schema), with one
//       internal message per problem;
//   "openapi document is invalid": the document breaks the OpenAPI 3.1 description
//       (document.h), with one internal message per problem.
Result<std::unique_ptr<Validator>> New(std::string_view yaml);

}  // namespace velto::validation
