// The deployment status as the API reports it, from the status column of the deployment row.
//
//   dbStatusToOpenAPI("ready").value   // "READY"
//
// Exact comparison; any value the table does not list (a newer status, a typo, the empty
// text) is reported "UNSPECIFIED". Pure; thread-safe.
#pragma once

#include <string_view>

#include "svc/api/openapi/types.h"

namespace velto::v1_get_deployment {

openapi::V1DeployGetDeploymentResponseDataStatus dbStatusToOpenAPI(std::string_view status);

}  // namespace velto::v1_get_deployment
