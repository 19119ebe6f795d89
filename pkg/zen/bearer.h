// The bearer token of a request's "Authorization" header.
//
//   auto token = zen::ParseBearer(r.Header.Get("Authorization"));  // "Bearer sk_1" -> "sk_1"
//   auto same = zen::Bearer(&session);                              // the session's request
//
// "Bearer <token>", exact case; white space around either part is trimmed. Errors are coded:
// missing (no session, or no or an empty header) and malformed (no request, or no "Bearer "
// prefix).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace velto::zen {

class Session;

// The bearer token of an "Authorization" value, as `Bearer` reads it. Pure.
[[nodiscard]] Result<std::string> ParseBearer(std::string_view authorization);

// The bearer token of the session's request.
[[nodiscard]] Result<std::string> Bearer(const Session* s);

}  // namespace velto::zen
