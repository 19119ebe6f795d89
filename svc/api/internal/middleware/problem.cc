/*
 * Holds the table that maps error codes to HTTP answers and builds the error document from the
 * chosen row. A caller first gets an ErrorAnswer from AnswerFor, then passes it with the link,
 * detail and request id to a body builder. The row's WithErrors flag decides between the two
 * document shapes, and ProblemBody makes that choice itself before turning the record into text.
 */
#include "svc/api/internal/middleware/problem.h"

#include <array>
#include <utility>

#include "svc/api/openapi/types.h"

namespace velto::api::middleware {
namespace {

// Both the code and the title are views of string literals, so an answer copied out of the table
// stays valid for the program's whole run.
struct Row {
  std::string_view urn;
  ErrorAnswer answer;
};

// Answers shared by several rows are named once; rows whose title or status is their own spell it
// out in place.
constexpr ErrorAnswer kBadRequest{400, "Bad Request", true};
constexpr ErrorAnswer kUnauthorized{401, "Unauthorized", false};
constexpr ErrorAnswer kForbidden{403, "Forbidden", false};
constexpr ErrorAnswer kNotFound{404, "Not Found", false};
constexpr ErrorAnswer kTooManyRequests{429, "Too Many Requests", false};

// A code missing here is answered with 500, so a new code that should give another status needs a
// row. The text must be the full URN: key_disabled and the other 403 codes stand under
// "authentication" here, although the catalogue groups them under Authorization.
constexpr std::array kTable{
    Row{"err:velto:authentication:missing", kBadRequest},
    Row{"err:velto:authentication:malformed", kBadRequest},
    Row{"err:velto:application:invalid_input", kBadRequest},
    Row{"err:user:bad_request:request_body_unreadable", kBadRequest},
    Row{"err:user:bad_request:permissions_query_syntax_error", kBadRequest},
    Row{"err:user:bad_request:invalid_analytics_query", kBadRequest},
    Row{"err:user:bad_request:invalid_analytics_table", kBadRequest},
    Row{"err:user:bad_request:invalid_analytics_function", kBadRequest},
    Row{"err:user:bad_request:invalid_analytics_query_type", kBadRequest},
    Row{"err:user:bad_request:query_range_exceeds_retention", kBadRequest},
    Row{"err:velto:authentication:key_not_found", kUnauthorized},
    Row{"err:velto:authentication:forbidden", kForbidden},
    Row{"err:velto:authentication:key_disabled", {403, "Key is disabled", false}},
    Row{"err:velto:authentication:workspace_disabled", {403, "Workspace is disabled", false}},
    Row{"err:velto:authentication:insufficient_permissions",
        {403, "Insufficient Permissions", false}},
    Row{"err:velto:data:project_not_found", kNotFound},
    Row{"err:velto:data:audit_log_not_found", kNotFound},
    Row{"err:velto:data:workspace_not_found", kNotFound},
    Row{"err:user:bad_request:request_timeout", {408, "Request Timeout", true}},
    Row{"err:user:bad_request:request_body_too_large", {413, "Request Entity Too Large", true}},
    Row{"err:user:too_many_requests:query_quota_exceeded", kTooManyRequests},
    Row{"err:user:too_many_requests:workspace_rate_limited", kTooManyRequests},
    Row{"err:user:bad_request:client_closed_request", {499, "Client Closed Request", true}},
};

}  // namespace

ErrorAnswer AnswerFor(std::string_view urn) {
  // A linear scan that stops at the first match, so if a code were listed twice the later row
  // would have no effect.
  for (const Row& row : kTable) {
    if (row.urn == urn) return row.answer;
  }
  // The defaults of ErrorAnswer are the 500 answer without an `errors` list; changing them changes
  // the answer to every unlisted code.
  return ErrorAnswer{};
}

// The `errors` list is left untouched and is written as an empty array, so callers still find the
// member in these answers.
openapi::BadRequestErrorResponse BadRequestBody(const ErrorAnswer& answer, std::string_view typeURL,
                                                std::string_view detail,
                                                std::string_view requestID) {
  openapi::BadRequestErrorResponse body;
  body.Error.Detail = std::string(detail);
  body.Error.Status = answer.Status;
  body.Error.Title = std::string(answer.Title);
  body.Error.Type = std::string(typeURL);
  body.Meta.RequestId = std::string(requestID);
  return body;
}

openapi::BaseErrorResponse BaseBody(const ErrorAnswer& answer, std::string_view typeURL,
                                    std::string_view detail, std::string_view requestID) {
  openapi::BaseErrorResponse body;
  body.Error.Detail = std::string(detail);
  body.Error.Status = answer.Status;
  body.Error.Title = std::string(answer.Title);
  body.Error.Type = std::string(typeURL);
  body.Meta.RequestId = std::string(requestID);
  return body;
}

// Follows the same WithErrors choice as the error-handling middleware, which sends the records
// through the session instead of as text. A change to the choice belongs in both places.
std::string ProblemBody(const ErrorAnswer& answer, std::string_view typeURL,
                        std::string_view detail, std::string_view requestID) {
  if (answer.WithErrors) {
    return openapi::ToJson(BadRequestBody(answer, typeURL, detail, requestID));
  }
  return openapi::ToJson(BaseBody(answer, typeURL, detail, requestID));
}

}  // namespace velto::api::middleware
