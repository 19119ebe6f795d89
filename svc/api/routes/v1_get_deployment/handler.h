// POST /v1/deploy.getDeployment: a deployment's status and host names, read from the
// database within the caller's workspace.
//
//   request:  {"deploymentId":"d_..."}
//   answer:   200 {"data":{"hostnames":["a.velto.app"],"id":"d_...","status":"READY"},
//                  "meta":{"requestId":"req_..."}}
//
// A deployment of another workspace is answered exactly like one that does not exist
// (404), before any permission check, so callers cannot probe other workspaces. Missing
// permission project.*.read_deployment / project.<id>.read_deployment: 403. When the host
// names cannot be read, the answer leaves them out and a warning is logged.
//
// Stateless; thread-safe. `DB` is shared and must outlive the server.
#pragma once

#include <string>

#include "pkg/db/db.h"
#include "pkg/zen/server.h"

namespace velto::v1_get_deployment {

class Handler final : public zen::Route {
 public:
  db::Database* DB = nullptr;

  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "/v1/deploy.getDeployment"; }
};

}  // namespace velto::v1_get_deployment
