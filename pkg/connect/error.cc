/*
 * Builds RPC errors as shared objects inside the general Error type and finds them again through
 * wrapping.
 */
#include "pkg/connect/error.h"

#include <memory>

namespace velto::connect {

std::string RPCError::Text() const {
  std::string out = CodeName(code_);
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  return out;
}

Error NewError(Code code, std::string message) {
  return Error(std::make_shared<RPCError>(code, std::move(message)));
}

Error NewErrorWithCause(Code code, Error cause) {
  // The text is copied before cause is moved away in the next statement.
  std::string message = cause ? cause.Text() : std::string();
  return Error(std::make_shared<RPCError>(code, std::move(message), std::move(cause)));
}

const RPCError* AsRPCError(const Error& err) { return errors::As<RPCError>(err); }

Code CodeOf(const Error& err) {
  const RPCError* rpc = AsRPCError(err);
  // An empty Error also yields kUnknown, so this cannot tell success from failure.
  return rpc ? rpc->code() : Code::kUnknown;
}

}  // namespace velto::connect
