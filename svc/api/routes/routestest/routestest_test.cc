// The harness itself, and the routes as Register wires them, in memory.
#include "svc/api/routes/routestest/routestest.h"

#include <gtest/gtest.h>

#include "pkg/fault/fault.h"
#include "svc/api/openapi/document.h"

namespace velto::routestest {
namespace {

TEST(RoutesTest, StatementsThatATestDidNotFakeAreRefused) {
  RefusingDatabase database;
  const db::Queries catalogue;
  auto d = catalogue.FindDeploymentById(Context::Background(), database.RO(), "d_1");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(IsNotImplemented(d.error())) << d.error().Text();
  // A refused statement must not pass for a missing row, or a test with a forgotten fake could
  // take the not-found path and appear to work.
  EXPECT_FALSE(db::IsNotFound(d.error()));
  auto routes =
      catalogue.FindFrontlineRoutesByDeploymentID(Context::Background(), database.RW(), "d_1");
  // The first lookup went through RO() and this one through RW(), so both replicas are shown to
  // refuse.
  ASSERT_FALSE(routes.ok());
  EXPECT_TRUE(IsNotImplemented(routes.error())) << routes.error().Text();
}

TEST(RoutesTest, ServeAnswersLikeTheServer) {
  API api;
  api.Misc(zen::NewRoute(
      "GET", "/fails", [](const Context&, zen::Session&) -> Error { return fault::New("boom"); }));
  // This second server gets a route with an empty middleware list, so nothing turns its error into
  // an answer.
  auto srv = zen::Server::New({});
  ASSERT_TRUE(srv.ok());
  (*srv)->RegisterRoute({}, zen::NewRoute("GET", "/bare", [](const Context&, zen::Session&) {
                          return errors::New("nobody answers");
                        }));

  Response missing = api.Do({.Method = "GET", .Path = "/nowhere"});
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  Response method = api.Do({.Method = "POST", .Path = "/fails"});
  EXPECT_EQ(method.Status, 405);
  // The route was registered for GET alone; the multiplexer lists HEAD beside it.
  EXPECT_EQ(method.Header.Get("Allow"), "GET, HEAD");

  // The query string is split off before routing, so "/fails?x=1" still reaches the "/fails"
  // route. The misc chain's error handling turns the plain fault into a JSON 500, hence Dropped
  // stays false.
  Response failed = api.Do({.Method = "GET", .Path = "/fails?x=1"});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.JSON()["error"]["title"], "Internal Server Error");
  EXPECT_FALSE(failed.Dropped);

  Response dropped = Serve(**srv, {.Method = "GET", .Path = "/bare"});
  EXPECT_TRUE(dropped.Dropped);
  // Status 0 shows that no answer was written before the connection would have been dropped.
  EXPECT_EQ(dropped.Status, 0);
}

// Register's own wiring: the routes it builds, on its chains, over the services it is given.
TEST(RoutesTest, RegisterWiresEveryRoute) {
  // Declared before the API so that it captures lines from every request below and is destroyed
  // after the API.
  Logs logs;
  API api;
  api.Caller().Permissions = {"project.*.read_deployment"};
  routes::Register(api.Server(), api.Services(), zen::InstanceInfo{.ID = "ins_1", .Region = "x"});

  // The empty value keeps the default bearer token from being added, so this request shows that
  // liveness answers without credentials.
  Response live =
      api.Do({.Method = "GET", .Path = "/v1/liveness", .Header = {{"Authorization", ""}}});
  ASSERT_EQ(live.Status, 200) << live.Body;
  EXPECT_EQ(live.JSON()["data"].dump(), R"({"message":"we're cooking"})");

  Response doc = api.Do({.Method = "GET", .Path = "/openapi.yaml"});
  ASSERT_EQ(doc.Status, 200);
  EXPECT_EQ(doc.Header.Get("Content-Type"), "application/yaml");
  EXPECT_EQ(doc.Body, openapi::Document());

  Response page = api.Do({.Method = "GET", .Path = "/reference"});
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find(std::string(openapi::Document())), std::string::npos);

  // The protected routes authenticate, then reach the catalogue on the database given.
  Response unknownKey = api.Do({.Path = "/v1/deploy.getDeployment",
                                .Body = R"({"deploymentId":"d_1"})",
                                .Header = {{"Authorization", "Bearer other"}}});
  // Authentication refuses this token before the handler runs, so the request reaches no statement
  // and adds nothing to the log lines counted at the end.
  EXPECT_EQ(unknownKey.Status, 401) << unknownKey.Body;
  Response get = api.Do({.Path = "/v1/deploy.getDeployment", .Body = R"({"deploymentId":"d_1"})"});
  // A 500 here is the expected sign of correct wiring: the request passed authentication and
  // validation, and its first lookup met the refusing database.
  EXPECT_EQ(get.Status, 500) << get.Body;
  Response create = api.Do({.Path = "/v1/deploy.createDeployment",
                            .Body = R"({"project":"p","app":"a","branch":"b",)"
                                    R"("environmentSlug":"e","dockerImage":"i"})"});
  EXPECT_EQ(create.Status, 500) << create.Body;
  auto lines = logs.With("not implemented in this test");
  // One line for each of the two requests that reached the database, in the order they were sent:
  // getDeployment first, then createDeployment. The texts checked below tell which lookup failed
  // in each.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("failed to find deployment"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("failed to find project and app"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velto::routestest
