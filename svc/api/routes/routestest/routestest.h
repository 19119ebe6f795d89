// In-memory requests for route tests: a route and its whole middleware chain run on the
// test's thread, without sockets, the way a worker thread of the HTTP server runs them.
//
//   routestest::API api;                                    // the API's real chains
//   api.Caller().WorkspaceID = "ws_1";                      // who the bearer token is
//   api.Caller().Permissions = {"project.*.read_deployment"};
//   FakeQueries queries;                                    // : db::Queries, see below
//   api.Protected(std::make_shared<v1_get_deployment::Handler>(api.Database(), queries));
//   routestest::Response r = api.Do({.Path = "/v1/deploy.getDeployment",
//                                    .Body = R"({"deploymentId":"d_1"})"});
//   EXPECT_EQ(r.Status, 200);
//   EXPECT_EQ(r.JSON()["data"]["status"], "READY");
//
// `Serve` pushes one request through any zen server's multiplexer: routing (404/405), the
// session, the middleware list and the handler are the real ones; only the connection is
// missing. `API` builds the chains of routes::NewChains over a validator of the embedded
// OpenAPI document and an authenticator that accepts one bearer token (kToken) as the
// principal `Caller()`. A fake database (`Database()`) hands out replicas that refuse every
// statement, so a fake querier derived from db::Queries needs to override only the
// statements the route under test runs: any other one fails with "not implemented in this
// test" instead of reaching a server.
//
// For tests only. Thread-compatible: one test thread drives an API.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/auth/principal/principal.h"
#include "pkg/db/db.h"
#include "pkg/httpserver/header.h"
#include "pkg/zen/server.h"
#include "pkg/zen/validation/validator.h"
#include "svc/api/routes/register.h"

namespace velto::routestest {

// The bearer token that API's authenticator accepts.
inline constexpr std::string_view kToken = "test_root_key";

struct Request {
  std::string Method = "POST";
  std::string Path;  // may carry "?query"
  std::string Body;
  // Sent in this order; a header given with an empty value is not sent. API::Do adds
  // "Authorization: Bearer <kToken>" and "Content-Type: application/json" unless the list
  // names those headers.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string RemoteAddr = "192.0.2.10:41000";
};

struct Response {
  int Status = 0;
  httpserver::Header Header;  // as it was when the status went out
  std::string Body;
  // The chain returned an error that nobody answered: a server drops the connection.
  bool Dropped = false;

  // The body parsed as JSON (members in their order); a body that is not JSON fails the
  // calling test and gives null.
  nlohmann::ordered_json JSON() const;
};

// Runs `request` through `server`'s multiplexer on this thread and returns the answer.
Response Serve(zen::Server& server, const Request& request);

// A database whose replicas refuse every statement. Thread-safe.
class RefusingDatabase final : public db::Database {
 public:
  RefusingDatabase();
  ~RefusingDatabase() override;
  Error Close() override { return Error(); }
  db::Replica& RO() override { return *ro_; }
  db::Replica& RW() override { return *rw_; }

 private:
  std::unique_ptr<db::Replica> ro_;
  std::unique_ptr<db::Replica> rw_;
};

// The error of a statement that the fake querier of a test did not override.
bool IsNotImplemented(const Error& err);

// Accepts "Bearer <kToken>" and stores a copy of the caller on the session; refuses other
// tokens with key_not_found, as a root key that does not exist is refused.
class TokenAuthenticator final : public auth::Authenticator {
 public:
  explicit TokenAuthenticator(const principal::Principal& caller) : caller_(caller) {}
  Result<auth::PrincipalPtr> Authenticate(const Context& ctx, zen::Session& s) override;

 private:
  const principal::Principal& caller_;
};

// Log lines written while it lives, in the process logger's text form.
class Logs {
 public:
  Logs();
  ~Logs();
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;
  // The lines that contain `needle`.
  std::vector<std::string> With(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The API's chains in memory, with a fake database and a one-token authenticator.
class API {
 public:
  API();
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Who kToken authenticates as; starts as an API-key principal of workspace "ws_test"
  // without permissions. Change it before a request.
  principal::Principal& Caller() { return *caller_; }
  RefusingDatabase& Database() { return database_; }
  // What routes::Register would be given (no analytics store, caches or control plane).
  const routes::Services& Services() const { return services_; }
  const routes::Chains& Chains() const { return chains_; }
  zen::Server& Server() { return *server_; }

  // Registers `route` behind the chain of the same name.
  void Default(std::shared_ptr<zen::Route> route);
  void Protected(std::shared_ptr<zen::Route> route);
  void Misc(std::shared_ptr<zen::Route> route);

  // Serves `request` with the default headers added (see Request::Header).
  Response Do(Request request);

 private:
  std::unique_ptr<principal::Principal> caller_;
  RefusingDatabase database_;
  std::unique_ptr<validation::Validator> validator_;
  routes::Services services_;
  routes::Chains chains_;
  std::unique_ptr<zen::Server> server_;
};

}  // namespace velto::routestest
