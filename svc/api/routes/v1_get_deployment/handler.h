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
// Stateless; thread-safe. The database and the querier are shared and must outlive the
// handler.
#pragma once

#include <string>

#include "pkg/db/db.h"
#include "pkg/zen/server.h"

namespace velto::v1_get_deployment {

class Handler final : public zen::Route {
 public:
  // Statements run on `database`'s read replica through `queries` (tests hand in a fake).
  explicit Handler(db::Database& database, const db::Querier& queries = db::Query)
      : db_(database), queries_(queries) {}

  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "/v1/deploy.getDeployment"; }

 private:
  db::Database& db_;
  const db::Querier& queries_;
};

}  // namespace velto::v1_get_deployment
