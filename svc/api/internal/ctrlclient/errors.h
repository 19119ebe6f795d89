// What a failed control-plane call means to an API caller.
//
//   auto resp = ctrl.CreateDeployment(ctx, req);
//   if (!resp.ok()) return ctrlclient::HandleError(resp.error(), "create deployment");
//
// The RPC code of the control plane's answer picks the error code (and so, in the
// error-handling middleware, the HTTP status) and a public message; the control plane's
// own message stays in the error for the logs and is never shown to the caller:
//
//   invalid_argument  err:velto:application:invalid_input       "Invalid request for <op>."
//   not_found         err:velto:data:project_not_found          "Project not found."
//   unauthenticated   err:velto:application:service_unavailable "Failed to authenticate with
//   service." anything else     err:velto:application:service_unavailable "Failed to <op>."
//
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace velto::ctrlclient {

// One layer over `err` (which stays reachable) with the code and public message above;
// `operation` names what was attempted ("create deployment"). Nil for a nil error.
[[nodiscard]] Error HandleError(Error err, std::string_view operation);

}  // namespace velto::ctrlclient
