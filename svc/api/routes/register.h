// The API's routes and their middleware chains.
//
//   routes::Register(*server, services, zen::InstanceInfo{.ID = id, .Region = region});
//
// Chains, outermost first:
//   default    panic recovery, observability, logging, error handling, timeout, validation
//   protected  the default chain, then authentication
//   misc       observability, logging, panic recovery, error handling
// Routes, in registration order: GET /v1/liveness (default), POST /v1/deploy.createDeployment
// and POST /v1/deploy.getDeployment (protected), GET /reference and GET /openapi.yaml (misc).
// The health routes are hung on the server's multiplexer by start-up, outside these chains.
//
// Register runs once, before serving. The handles in `Services` are shared by every
// request and must outlive the server.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "gen/rpc/ctrl/ctrl.h"
#include "internal/services/caches/caches.h"
#include "pkg/auth/auth.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/db/db.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/server.h"
#include "pkg/zen/validation/validator.h"

namespace velto::routes {

// Paths whose requests leave no wide event.
inline constexpr const char* kInternalPathPrefix = "/_velto/internal/";
inline constexpr const char* kHealthPathPrefix = "/health/";
// How long a route may work on one request.
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct Services {
  db::Database* Database = nullptr;
  std::shared_ptr<auth::Authenticator> Auth;
  std::shared_ptr<clickhouse::ClickHouse> ClickHouse;
  const validation::Validator* Validator = nullptr;
  caches::Caches* Caches = nullptr;
  std::shared_ptr<ctrl::DeployServiceClient> CtrlDeploymentClient;
};

// The three middleware lists, outermost first, as Register hangs the routes on them.
struct Chains {
  std::vector<zen::Middleware> Default;
  std::vector<zen::Middleware> Protected;
  std::vector<zen::Middleware> Misc;
};

// The chains over `svc` (its Validator and Auth, which must outlive every route built on
// them). Register uses them; tests run a single route through the same lists.
Chains NewChains(const Services& svc);

// The instance identity is accepted for the routes' sake; none reads it today.
void Register(zen::Server& srv, const Services& svc, const zen::InstanceInfo& info);

}  // namespace velto::routes
