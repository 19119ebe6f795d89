// POST /v1/deploy.createDeployment: resolves the project and app slugs within the caller's
// workspace, checks that the caller may create deployments in that project, and asks the
// control plane for the deployment.
//
//   request:  {"project":"web","app":"api","branch":"main","environmentSlug":"production",
//              "dockerImage":"ghcr.io/acme/api:1.2","gitCommit":{"commitSha":"abc"}}
//   answer:   201 {"data":{"deploymentId":"d_..."},"meta":{"requestId":"req_..."}}
//
// Errors (answered by the error-handling middleware): unknown project or app 404; missing
// permission project.*.create_deployment / project.<id>.create_deployment 403; control-plane
// failures as ctrlclient::HandleError maps them; a failed lookup 500.
//
// Stateless; thread-safe. `DB` and `CtrlClient` are shared and must outlive the server.
#pragma once

#include <memory>
#include <string>

#include "gen/rpc/ctrl/ctrl.h"
#include "pkg/db/db.h"
#include "pkg/zen/server.h"

namespace velto::keys {
class KeyService;
}

namespace velto::v1_create_deployment {

class Handler final : public zen::Route {
 public:
  db::Database* DB = nullptr;
  // Left empty by registration; not read.
  std::shared_ptr<keys::KeyService> Keys;
  std::shared_ptr<ctrl::DeployServiceClient> CtrlClient;

  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "/v1/deploy.createDeployment"; }
};

}  // namespace velto::v1_create_deployment
