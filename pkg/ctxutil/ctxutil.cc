/*
 * Stores one text in a Context under a file-local key, so a value under another key of the same
 * type is not found.
 */
#include "pkg/ctxutil/ctxutil.h"

namespace velto::ctxutil {
namespace {
const ContextKey<std::string> kRequestID;
}  // namespace

std::string GetRequestID(const Context& ctx) {
  const std::string* v = ctx.Value(kRequestID);
  return v ? *v : std::string();
}

Context WithRequestID(const Context& ctx, std::string requestID) {
  return WithValue(ctx, kRequestID, std::move(requestID));
}

}  // namespace velto::ctxutil
