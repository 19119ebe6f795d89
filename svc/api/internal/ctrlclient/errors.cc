/*
 * Wraps a failed control-plane call's error once, with an error code and public message chosen by
 * its RPC code, so that the error-handling middleware can answer it.
 */
#include "svc/api/internal/ctrlclient/errors.h"

#include <string>

#include "pkg/codes/codes.h"
#include "pkg/connect/error.h"
#include "pkg/fault/fault.h"

namespace velto::ctrlclient {

Error HandleError(Error err, std::string_view operation) {
  if (!err) return err;
  const std::string op(operation);
  // These defaults stand for errors that carry no RPC code and for codes the switch doesn't list.
  // The unauthenticated case replaces only the message, so it keeps the service_unavailable code.
  codes::URN code = codes::App.Internal.ServiceUnavailable.URN();
  std::string message = "Failed to " + op + ".";
  if (const connect::RPCError* rpc = connect::AsRPCError(err)) {
    switch (rpc->code()) {
      case connect::Code::kInvalidArgument:
        code = codes::App.Validation.InvalidInput.URN();
        message = "Invalid request for " + op + ".";
        break;
      case connect::Code::kNotFound:
        code = codes::Data.Project.NotFound.URN();
        message = "Project not found.";
        break;
      case connect::Code::kUnauthenticated:
        message = "Failed to authenticate with service.";
        break;
      default:
        break;
    }
  }
  return fault::Wrap(std::move(err), fault::Code(std::move(code)),
                     fault::Public(std::move(message)));
}

}  // namespace velto::ctrlclient
