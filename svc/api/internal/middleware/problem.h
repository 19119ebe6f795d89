// The one mapping from error codes to HTTP answers: status, title and the shape of the
// error document. Routes, the key service and the permission check only choose a code and a
// public message; this table decides what the caller sees.
//
//   ErrorAnswer a = AnswerFor("err:velto:authentication:key_not_found");  // 401 "Unauthorized"
//   std::string body = ProblemBody(a, codes::Auth.Authentication.KeyNotFound.DocsURL(),
//                                  "The key was not found.", requestId);
//
// The comparison is of the whole URN text, case included; anything not in the table (no
// code, an unknown code, a malformed one) is 500 "Internal Server Error".
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "svc/api/openapi/types.h"

namespace velto::api::middleware {

struct ErrorAnswer {
  int Status = 500;
  std::string_view Title = "Internal Server Error";
  // The 400, 408, 413 and 499 answers carry an `errors` list (empty when written here).
  bool WithErrors = false;
};

// The row of the status table for a code URN.
ErrorAnswer AnswerFor(std::string_view urn);

// The two shapes of the error document, filled.
openapi::BadRequestErrorResponse BadRequestBody(const ErrorAnswer& answer, std::string_view typeURL,
                                                std::string_view detail,
                                                std::string_view requestID);
openapi::BaseErrorResponse BaseBody(const ErrorAnswer& answer, std::string_view typeURL,
                                    std::string_view detail, std::string_view requestID);

// The error document as text, members in order: error {detail, [errors,] status, title, type},
// meta {requestId}.
std::string ProblemBody(const ErrorAnswer& answer, std::string_view typeURL,
                        std::string_view detail, std::string_view requestID);

}  // namespace velto::api::middleware
