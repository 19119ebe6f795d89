// How a create-deployment call of the API becomes the control plane's request.
//
//   ctrlv1::DeploymentTrigger trigger = TriggerFor(r.Header.Get("X-Velto-Client"));
//   ctrlv1::CreateDeploymentRequest req =
//       BuildRequest(body, row.ProjectID, row.AppID, trigger, principal.Subject.ID);
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "gen/proto/ctrl/v1/ctrlv1.h"
#include "svc/api/openapi/types.h"

namespace velto::v1_create_deployment {

// The header through which our command-line client names itself ("velto-cli/1.4.0").
inline constexpr std::string_view kClientHeader = "X-Velto-Client";
// A client name that starts with this (case-sensitive) marks a deployment made by the CLI.
inline constexpr std::string_view kCLIClientPrefix = "velto-cli/";

// DEPLOYMENT_TRIGGER_CLI when `client` begins with "velto-cli/", else DEPLOYMENT_TRIGGER_API.
ctrlv1::DeploymentTrigger TriggerFor(std::string_view client);

// The control-plane request, field by field: project and app ids from the database, the
// environment and image from the body, a commit that always carries the branch (and the
// body's commit fields that are present), the trigger, and who triggered it (for an API key,
// the key id). keyspace_id, command, trigger_reason and fork_repository stay empty.
ctrlv1::CreateDeploymentRequest BuildRequest(
    const openapi::V1DeployCreateDeploymentRequestBody& body, std::string projectID,
    std::string appID, ctrlv1::DeploymentTrigger trigger, std::string triggeredBy);

}  // namespace velto::v1_create_deployment
