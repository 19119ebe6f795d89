// getDeployment through the API's protected chain, in memory, over a fake catalogue.
#include "svc/api/routes/v1_get_deployment/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/mysql/errors.h"
#include "svc/api/routes/routestest/routestest.h"

namespace velto::v1_get_deployment {
namespace {

using routestest::Response;

constexpr const char* kPath = "/v1/deploy.getDeployment";
// Spelled out again instead of shared with the handler, so a change to the public text there fails
// a test here.
constexpr const char* kNotFoundDetail =
    "The requested deployment does not exist or has been deleted.";

// Belongs to the test caller's workspace by default; pass another workspace to make it foreign.
db::Deployment Row(std::string status, std::string workspace = "ws_test") {
  db::Deployment d;
  d.ID = "d_1";
  d.WorkspaceID = std::move(workspace);
  d.ProjectID = "proj_1";
  d.Status = db::DeploymentsStatus(std::move(status));
  return d;
}

db::FrontlineRoute Route(std::string fqdn) {
  db::FrontlineRoute r;
  r.DeploymentID = "d_1";
  r.FullyQualifiedDomainName = std::move(fqdn);
  return r;
}

// The two statements the route runs, answered from fields; every call is recorded.
class FakeQueries final : public db::Queries {
 public:
  // Like routes below, holds either a value or an error. The defaults describe a ready deployment
  // with no host names.
  Result<db::Deployment> deployment = Row("ready");
  Result<std::vector<db::FrontlineRoute>> routes = std::vector<db::FrontlineRoute>{};
  // Mutable, as is routeCalls, because the query methods that record into them are const.
  mutable std::vector<std::string> deploymentCalls;
  mutable std::vector<std::string> routeCalls;

  Result<db::Deployment> FindDeploymentById(const Context&, db::DBTX&,
                                            const std::string& id) const override {
    deploymentCalls.push_back(id);
    return deployment;
  }
  Result<std::vector<db::FrontlineRoute>> FindFrontlineRoutesByDeploymentID(
      const Context&, db::DBTX&, const std::string& deploymentID) const override {
    routeCalls.push_back(deploymentID);
    return routes;
  }
};

// The handler refers to queries_, so a test can swap a result between two requests without
// registering the route again.
class GetDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Caller().Permissions = {"project.*.read_deployment"};
    api_.Protected(std::make_shared<Handler>(api_.Database(), queries_));
  }
  // The ID is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
  Response Get(std::string id = "d_1") {
    return api_.Do({.Path = kPath, .Body = R"({"deploymentId":")" + id + R"("})"});
  }
  // Request IDs differ between answers, so the ID is checked for its prefix and then replaced by a
  // fixed word, which makes whole bodies comparable. The body is taken by value, leaving the
  // caller's copy as it was.
  static std::string WithoutRequestID(nlohmann::ordered_json body) {
    EXPECT_TRUE(body["meta"]["requestId"].get<std::string>().starts_with("req_"));
    body["meta"]["requestId"] = "REQ";
    return body.dump();
  }

  routestest::Logs logs_;
  routestest::API api_;
  FakeQueries queries_;
};

TEST_F(GetDeploymentTest, AnswersStatusAndHostnamesInRowOrder) {
  // b before a on purpose: sorted output would fail the comparison below.
  queries_.routes = std::vector<db::FrontlineRoute>{Route("b.velto.app"), Route("a.velto.app")};
  Response r = Get();
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(WithoutRequestID(r.JSON()),
            R"({"data":{"hostnames":["b.velto.app","a.velto.app"],"id":"d_1","status":"READY"},)"
            R"("meta":{"requestId":"REQ"}})");
  // Each query ran exactly once, with the ID from the body.
  EXPECT_EQ(queries_.deploymentCalls, std::vector<std::string>{"d_1"});
  EXPECT_EQ(queries_.routeCalls, std::vector<std::string>{"d_1"});
}

// The default routes value is an empty list, which must drop the hostnames key and not produce [].
TEST_F(GetDeploymentTest, WithoutRoutesHostnamesAreLeftOut) {
  Response r = Get();
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(WithoutRequestID(r.JSON()),
            R"({"data":{"id":"d_1","status":"READY"},"meta":{"requestId":"REQ"}})");
}

// Unlike a failed deployment lookup, this failure keeps the 200 and shows up only as a missing key
// and one warning.
TEST_F(GetDeploymentTest, RoutesLookupFailureIsLoggedAndAnsweredWithoutHostnames) {
  queries_.routes = errors::New("connection reset by peer");
  Response r = Get();
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(r.JSON()["data"].contains("hostnames")) << r.Body;
  EXPECT_EQ(r.JSON()["data"]["status"], "READY");
  auto lines = logs_.With(R"(msg="failed to fetch frontline routes for deployment")");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  // The error text and the deployment ID must sit side by side in the line, in the order the
  // handler passes them.
  EXPECT_NE(lines[0].find(R"(error="connection reset by peer" deployment_id=d_1)"),
            std::string::npos)
      << lines[0];
}

TEST_F(GetDeploymentTest, MapsTheDatabaseStatus) {
  struct Case {
    const char* db;
    const char* api;
  };
  // Matching is case-sensitive, so "Ready" is as unknown as "archived" or an empty status, and
  // unknown values still answer 200.
  for (const Case& c : {Case{"ready", "READY"}, Case{"awaiting_approval", "AWAITING_APPROVAL"},
                        Case{"cancelled", "CANCELLED"}, Case{"Ready", "UNSPECIFIED"},
                        Case{"archived", "UNSPECIFIED"}, Case{"", "UNSPECIFIED"}}) {
    queries_.deployment = Row(c.db);
    Response r = Get();
    ASSERT_EQ(r.Status, 200) << c.db << ": " << r.Body;
    EXPECT_EQ(r.JSON()["data"]["status"], c.api) << c.db;
  }
}

// Another workspace's deployment reads exactly like a missing one, even for a caller who
// holds no permission at all: the workspace check comes first.
TEST_F(GetDeploymentTest, OtherWorkspaceIsMaskedAsNotFound) {
  // With no permissions, running Authorize before the workspace check would give 403 for the
  // foreign deployment and 404 for the missing one.
  api_.Caller().Permissions = {};
  queries_.deployment = mysql::ErrNoRows();
  Response missing = Get();
  queries_.deployment = Row("ready", "ws_other");
  Response foreign = Get();

  for (const Response* r : {&missing, &foreign}) {
    ASSERT_EQ(r->Status, 404) << r->Body;
    EXPECT_EQ(r->Header.Get("Content-Type"), "application/json");
  }
  // Compares everything but the request ID, so any other difference between the two answers fails
  // here.
  EXPECT_EQ(WithoutRequestID(missing.JSON()), WithoutRequestID(foreign.JSON()));
  EXPECT_EQ(missing.JSON()["error"]["detail"], kNotFoundDetail);
  EXPECT_EQ(missing.JSON()["error"]["title"], "Not Found");
  EXPECT_EQ(missing.JSON()["error"]["type"],
            "https://velto.dev/docs/errors/velto/data/project_not_found");
  // Neither request may get as far as reading host names.
  EXPECT_TRUE(queries_.routeCalls.empty());
}

// The row belongs to proj_1, so a grant on proj_2 is refused, as is a wildcard for a different
// action.
TEST_F(GetDeploymentTest, PermissionsOfTheDeploymentsProject) {
  struct Case {
    std::vector<std::string> permissions;
    int status;
  };
  for (const Case& c : {
           Case{{"project.*.read_deployment"}, 200},
           Case{{"project.proj_1.read_deployment"}, 200},
           Case{{"project.proj_2.read_deployment"}, 403},
           Case{{"project.*.create_deployment"}, 403},
           Case{{}, 403},
       }) {
    api_.Caller().Permissions = c.permissions;
    Response r = Get();
    SCOPED_TRACE(c.permissions.empty() ? "none" : c.permissions[0]);
    ASSERT_EQ(r.Status, c.status) << r.Body;
    if (c.status == 403) {
      EXPECT_EQ(r.JSON()["error"]["title"], "Insufficient Permissions");
      // The detail must mention the permission that was lacking, so the caller can see which one
      // to ask for.
      EXPECT_NE(r.JSON()["error"]["detail"].get<std::string>().find("read_deployment"),
                std::string::npos)
          << r.Body;
      // The permission check comes before the host-name query, so a refused caller causes no
      // second read.
      EXPECT_EQ(queries_.routeCalls.size(), 0u);
    }
    // Calls add up across the loop; clearing them keeps a permitted case from counting against a
    // later refused one.
    queries_.routeCalls.clear();
  }
}

TEST_F(GetDeploymentTest, DeploymentLookupFailureIs500AndLogged) {
  queries_.deployment = errors::New("Lost connection to server during query");
  Response r = Get();
  ASSERT_EQ(r.Status, 500) << r.Body;
  EXPECT_EQ(r.JSON()["error"]["title"], "Internal Server Error");
  // The handler attaches only an internal message to this failure, so the public detail is empty.
  EXPECT_EQ(r.JSON()["error"]["detail"], "");
  // The database's words stay in the log.
  EXPECT_EQ(r.Body.find("Lost connection"), std::string::npos) << r.Body;
  auto lines = logs_.With(R"(msg="api error")");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to find deployment"), std::string::npos) << lines[0];
  // The log line also carries the caller's workspace, which the handler's own message does not
  // mention.
  EXPECT_NE(lines[0].find("workspaceId=ws_test"), std::string::npos) << lines[0];
}

// Registered through Default, the route runs without authentication, so GetPrincipal fails and the
// handler returns before reading the database.
TEST_F(GetDeploymentTest, WithoutPrincipalTheHandlerRefuses) {
  routestest::API open;
  FakeQueries queries;
  open.Default(std::make_shared<Handler>(open.Database(), queries));
  Response r = open.Do({.Path = kPath, .Body = R"({"deploymentId":"d_1"})"});
  EXPECT_EQ(r.Status, 400) << r.Body;
  EXPECT_TRUE(queries.deploymentCalls.empty());
}

// An unknown key is a 401, while a wrong scheme or an empty Authorization header is a 400. The
// last two cases use the default credentials and fail on the body instead: one on the form of the
// ID, the other on broken JSON.
TEST_F(GetDeploymentTest, CallerErrorsStopBeforeTheDatabase) {
  struct Case {
    const char* name;
    routestest::Request req;
    int status;
  };
  const Case cases[] = {
      {"unknown key",
       {.Path = kPath,
        .Body = R"({"deploymentId":"d_1"})",
        .Header = {{"Authorization", "Bearer nope"}}},
       401},
      {"other scheme",
       {.Path = kPath,
        .Body = R"({"deploymentId":"d_1"})",
        .Header = {{"Authorization", "Basic Zm9vOmJhcg=="}}},
       400},
      {"no credentials",
       {.Path = kPath, .Body = R"({"deploymentId":"d_1"})", .Header = {{"Authorization", ""}}},
       400},
      {"bad id", {.Path = kPath, .Body = R"({"deploymentId":"x_1"})"}, 400},
      {"not JSON", {.Path = kPath, .Body = "{"}, 400},
  };
  for (const Case& c : cases) {
    Response r = api_.Do(c.req);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
  }
  // Covers all five requests at once, since the recorded calls are not cleared between them.
  EXPECT_TRUE(queries_.deploymentCalls.empty());
}

}  // namespace
}  // namespace velto::v1_get_deployment
