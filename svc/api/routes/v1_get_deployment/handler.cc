/*
 * Reads one deployment and its host names and answers with them, stopping at the first failed
 * check. Ownership is tested before permission, and both before the host names are read. The
 * deployment lookup must succeed for any answer to be given, while the host names are optional.
 */
#include "svc/api/routes/v1_get_deployment/handler.h"

#include <vector>

#include "pkg/auth/principal/principal.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/rbac/rbac.h"
#include "svc/api/openapi/types.h"
#include "svc/api/routes/v1_get_deployment/status.h"

namespace velto::v1_get_deployment {
namespace {

// Shared by the missing and the wrong-workspace answers, so that their public texts cannot drift
// apart.
constexpr const char* kNotFoundPublic =
    "The requested deployment does not exist or has been deleted.";

}  // namespace

Error Handler::Handle(const Context& ctx, zen::Session& s) {
  auto principal = s.GetPrincipal();
  if (!principal.ok()) return principal.error();
  const principal::Principal& p = **principal;

  auto body = zen::BindBody<openapi::V1DeployGetDeploymentRequestBody>(s);
  if (!body.ok()) return body.error;
  const std::string& deploymentID = body.value.DeploymentId;

  auto deployment = queries_.FindDeploymentById(ctx, db_.RO(), deploymentID);
  if (!deployment.ok()) {
    if (db::IsNotFound(deployment.error())) {
      return fault::New("deployment not found", fault::Code(codes::Data.Project.NotFound.URN()),
                        fault::Internal("deployment not found"), fault::Public(kNotFoundPublic));
    }
    return fault::Wrap(deployment.error(), fault::Internal("failed to find deployment"));
  }
  const db::Deployment& d = *deployment;

  // The lookup is by ID alone, so the workspace has to be compared here. Code and public text
  // match the not-found case; only the internal message tells the two apart.
  if (d.WorkspaceID != p.WorkspaceID) {
    return fault::New("wrong workspace", fault::Code(codes::Data.Project.NotFound.URN()),
                      fault::Internal("wrong workspace, masking as 404"),
                      fault::Public(kNotFoundPublic));
  }

  if (Error err = p.Authorize(rbac::Or(rbac::T({"project", "*", "read_deployment"}),
                                       rbac::T({"project", d.ProjectID, "read_deployment"})))) {
    return err;
  }

  openapi::V1DeployGetDeploymentResponseBody res;
  res.Data.Id = d.ID;
  // Database values without an API counterpart, such as "archived", come out as UNSPECIFIED.
  res.Data.Status = dbStatusToOpenAPI(d.Status.str());

  auto routes = queries_.FindFrontlineRoutesByDeploymentID(ctx, db_.RO(), deploymentID);
  // A failure here is logged and not returned, so the caller still gets a 200 with the ID and
  // status.
  if (!routes.ok()) {
    logger::Warn("failed to fetch frontline routes for deployment", "error", routes.error(),
                 "deployment_id", d.ID);
  } else if (!routes->empty()) {
    std::vector<std::string> hostnames;
    hostnames.reserve(routes->size());
    // Row order is kept. With no rows this branch is skipped and Hostnames stays unset, which
    // drops the key instead of sending an empty list.
    for (const db::FrontlineRoute& r : *routes) hostnames.push_back(r.FullyQualifiedDomainName);
    res.Data.Hostnames = std::move(hostnames);
  }

  res.Meta.RequestId = s.RequestID();
  return s.JSON(200, res);
}

}  // namespace velto::v1_get_deployment
