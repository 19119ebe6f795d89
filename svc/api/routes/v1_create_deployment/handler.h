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
// Stateless; thread-safe. The database, the querier and the control-plane client are shared
// and must outlive the handler.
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
  // Statements run on `database`'s read replica through `queries` (tests hand in a fake);
  // deployments are made by `ctrlClient`. `keys` is kept but not read; registration leaves
  // it empty.
  Handler(db::Database& database, std::shared_ptr<ctrl::DeployServiceClient> ctrlClient,
          const db::Querier& queries = db::Query, std::shared_ptr<keys::KeyService> keys = nullptr)
      : db_(database),
        ctrlClient_(std::move(ctrlClient)),
        queries_(queries),
        keys_(std::move(keys)) {}

  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "/v1/deploy.createDeployment"; }

 private:
  db::Database& db_;
  const std::shared_ptr<ctrl::DeployServiceClient> ctrlClient_;
  const db::Querier& queries_;
  const std::shared_ptr<keys::KeyService> keys_;
};

}  // namespace velto::v1_create_deployment
