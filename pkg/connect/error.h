// RPC errors: what a Connect call returns when it fails.
//
//   Result<...> r = client.CallUnary(ctx, req);
//   if (!r.ok()) {
//     switch (connect::CodeOf(r.error())) {
//       case connect::Code::kNotFound: ...
//     }
//     if (errors::Is(r.error(), DeadlineExceeded())) { ... }   // the caller's deadline
//   }
//
// An `RPCError` carries the code, the message the server (or the runtime) gave, the
// response headers of an error answer and, where the failure came from below (the caller's
// context, the transport), that cause, reachable with errors::Is/As. Its text is the code
// name, a colon and the message ("not_found: no such deployment"), or the code name alone.
// Immutable; thread-safe.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/connect/code.h"
#include "pkg/connect/header.h"

namespace velto::connect {

class RPCError final : public ErrorNode {
 public:
  RPCError(Code code, std::string message, Error cause = Error(), Header meta = Header())
      : code_(code),
        message_(std::move(message)),
        cause_(std::move(cause)),
        meta_(std::move(meta)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // Headers of the error answer (empty for errors made on this side).
  const Header& meta() const { return meta_; }

  std::string Text() const override;
  Error Unwrap() const override { return cause_; }

 private:
  Code code_;
  std::string message_;
  Error cause_;
  Header meta_;
};

// An RPC error with a code and a message.
Error NewError(Code code, std::string message);
// An RPC error whose message is the text of `cause`, which stays reachable by Is/As.
Error NewErrorWithCause(Code code, Error cause);

// The RPC error in the chain of `err`, or nullptr.
const RPCError* AsRPCError(const Error& err);
// The code of the RPC error in the chain of `err`; kUnknown when there is none.
Code CodeOf(const Error& err);

}  // namespace velto::connect
