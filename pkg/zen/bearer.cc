/*
 * Extracts the token from an Authorization value, either passed in directly or read from a
 * session's request. Bearer checks the session, then its request, before it touches the header,
 * and leaves the parsing to ParseBearer, so both give the same result for the same header.
 */
#include "pkg/zen/bearer.h"

#include "pkg/base/strings.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/zen/session.h"

namespace velto::zen {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

Result<std::string> ParseBearer(std::string_view authorization) {
  if (authorization.empty()) {
    return fault::New("empty authorization header",
                      fault::Code(codes::Auth.Authentication.Missing.URN()));
  }
  std::string_view v = TrimSpace(authorization);
  // Trimming first means the prefix needs something after it: "Bearer   " shrinks to "Bearer" and
  // is refused here, as is a header of blanks alone.
  if (!v.starts_with(kBearerPrefix)) {
    return fault::New("invalid format", fault::Code(codes::Auth.Authentication.Malformed.URN()),
                      fault::Internal("missing bearer prefix"),
                      fault::Public("Your authorization header is missing the 'Bearer ' prefix."));
  }
  return std::string(TrimSpace(v.substr(kBearerPrefix.size())));
}

Result<std::string> Bearer(const Session* s) {
  if (s == nullptr) {
    return fault::New("nil session", fault::Code(codes::Auth.Authentication.Missing.URN()),
                      fault::Internal("session is nil"), fault::Public("Invalid session."));
  }
  if (!s->HasRequest()) {
    return fault::New("nil request", fault::Code(codes::Auth.Authentication.Malformed.URN()),
                      fault::Internal("session request is nil"), fault::Public("Invalid request."));
  }
  return ParseBearer(s->Request().Header.Get("Authorization"));
}

}  // namespace velto::zen
