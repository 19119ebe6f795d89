// Typed values in a request context, under keys private to this package.
//
//   std::string id = ctxutil::GetRequestID(ctx);   // "" when none is stored
//
// The request validator reads the request id through this; the server keeps the request id
// in the session, so the value read here is empty unless a caller stored one with
// WithRequestID. Thread-safe.
#pragma once

#include <string>

#include "pkg/base/context.h"

namespace velto::ctxutil {

// The request id stored in `ctx`, or the empty text.
std::string GetRequestID(const Context& ctx);

// A context carrying `requestID` for GetRequestID.
Context WithRequestID(const Context& ctx, std::string requestID);

}  // namespace velto::ctxutil
