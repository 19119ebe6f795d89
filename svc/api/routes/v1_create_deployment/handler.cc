/*
 * Turns an API call into a control-plane deployment in a fixed order: principal, body, slug
 * lookup, permission check, then the control-plane call. Each step returns its error at once, so a
 * refused or unresolved request creates no deployment. The permission check needs the project ID,
 * which the lookup supplies, so it cannot move ahead of it.
 */
#include "svc/api/routes/v1_create_deployment/handler.h"

#include "pkg/auth/principal/principal.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/rbac/rbac.h"
#include "svc/api/internal/ctrlclient/errors.h"
#include "svc/api/openapi/types.h"
#include "svc/api/routes/v1_create_deployment/request.h"

namespace velto::v1_create_deployment {

Error Handler::Handle(const Context& ctx, zen::Session& s) {
  auto principal = s.GetPrincipal();
  if (!principal.ok()) return principal.error();
  const principal::Principal& p = **principal;

  auto body = zen::BindBody<openapi::V1DeployCreateDeploymentRequestBody>(s);
  if (!body.ok()) return body.error;
  const openapi::V1DeployCreateDeploymentRequestBody& req = body.value;

  // The workspace comes from the principal, not the body, so a slug can only resolve within the
  // caller's own workspace.
  auto row = queries_.FindAppByWorkspaceAndSlugs(
      ctx, db_.RO(),
      db::FindAppByWorkspaceAndSlugsParams{
          .WorkspaceID = p.WorkspaceID, .ProjectSlug = req.Project, .AppSlug = req.App});
  if (!row.ok()) {
    if (db::IsNotFound(row.error())) {
      return fault::New("project or app not found", fault::Code(codes::Data.Project.NotFound.URN()),
                        fault::Internal("project or app not found"),
                        fault::Public("The requested project or app does not exist."));
    }
    return fault::Wrap(row.error(), fault::Internal("failed to find project and app"));
  }

  // Either permission is enough. The narrow one is matched against the resolved ID
  // (project.proj_1.create_deployment), not the slug the caller sent.
  if (Error err =
          p.Authorize(rbac::Or(rbac::T({"project", "*", "create_deployment"}),
                               rbac::T({"project", row->Project.ID, "create_deployment"})))) {
    return err;
  }

  // The header only sets the trigger on the request; it plays no part in the permission check.
  const auto trigger = TriggerFor(s.Request().Header.Get(kClientHeader));
  const ctrlv1::CreateDeploymentRequest ctrlReq =
      BuildRequest(req, row->Project.ID, row->App.ID, trigger, p.Subject.ID);
  auto resp = ctrlClient_->CreateDeployment(ctx, ctrlReq);
  if (!resp.ok()) return ctrlclient::HandleError(resp.error(), "create deployment");

  openapi::V1DeployCreateDeploymentResponseBody res;
  res.Data.DeploymentId = resp->deployment_id();
  res.Meta.RequestId = s.RequestID();
  return s.JSON(201, res);
}

}  // namespace velto::v1_create_deployment
