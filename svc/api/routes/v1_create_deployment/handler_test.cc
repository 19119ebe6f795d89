// createDeployment through the API's protected chain, in memory, over a fake catalogue and a
// fake control plane.
#include "svc/api/routes/v1_create_deployment/handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/connect/error.h"
#include "pkg/mysql/errors.h"
#include "svc/api/routes/routestest/routestest.h"

namespace velto::v1_create_deployment {
namespace {

using routestest::Response;

constexpr const char* kPath = "/v1/deploy.createDeployment";
// Leaves gitCommit out, so requests built from it carry a commit holding the branch alone.
constexpr const char* kBody =
    R"({"project":"web","app":"api","branch":"main","environmentSlug":"production",)"
    R"("dockerImage":"ghcr.io/acme/api:1.2"})";

// The IDs differ from the slugs in kBody ("web", "api"), so a test can tell a forwarded ID from a
// slug passed through by mistake.
db::FindAppByWorkspaceAndSlugsRow AppRow() {
  db::FindAppByWorkspaceAndSlugsRow row;
  row.Project.ID = "proj_1";
  row.App.ID = "app_1";
  return row;
}

// The one statement the route runs; every call is recorded.
class FakeQueries final : public db::Queries {
 public:
  // Holds a row or an error; assigning an error makes the next lookup fail with it.
  Result<db::FindAppByWorkspaceAndSlugsRow> app = AppRow();
  // Mutable because the overridden query method is const and still has to record its arguments.
  mutable std::vector<db::FindAppByWorkspaceAndSlugsParams> calls;

  Result<db::FindAppByWorkspaceAndSlugsRow> FindAppByWorkspaceAndSlugs(
      const Context&, db::DBTX&, const db::FindAppByWorkspaceAndSlugsParams& arg) const override {
    calls.push_back(arg);
    return app;
  }
};

// Answers CreateDeployment from a field and keeps the requests; the other methods are not
// this route's business.
class FakeControlPlane final : public ctrl::DeployServiceClient {
 public:
  // A success by default; tests assign an error or another response before sending the request.
  Result<ctrlv1::CreateDeploymentResponse> answer = Answer("d_new");
  std::vector<ctrlv1::CreateDeploymentRequest> requests;

  static ctrlv1::CreateDeploymentResponse Answer(std::string id) {
    ctrlv1::CreateDeploymentResponse r;
    r.set_deployment_id(std::move(id));
    return r;
  }

  Result<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context&, const ctrlv1::CreateDeploymentRequest& req) override {
    requests.push_back(req);
    return answer;
  }
  Result<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context&, const ctrlv1::AuthorizeDeploymentRequest&) override {
    return Unused();
  }
  Result<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context&, const ctrlv1::CancelDeploymentRequest&) override {
    return Unused();
  }
  Result<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context&, const ctrlv1::GetDeploymentRequest&) override {
    return Unused();
  }
  Result<ctrlv1::PromoteResponse> Promote(const Context&, const ctrlv1::PromoteRequest&) override {
    return Unused();
  }
  Result<ctrlv1::RollbackResponse> Rollback(const Context&,
                                            const ctrlv1::RollbackRequest&) override {
    return Unused();
  }

 private:
  // One Error converts to every Result type above, so a stray call to these methods surfaces as a
  // failed result instead of a crash.
  static Error Unused() { return errors::New("not implemented in this test"); }
};

// The handler refers to queries_ and shares ctrl_, so what a test changes in them after SetUp
// takes effect on the next request. GoogleTest builds a new fixture for each test, so recorded
// calls don't leak from one test to another, but they do add up across requests within one.
class CreateDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wildcard grant lets tests that are not about permissions get past Authorize; the
    // permission test overwrites it per case.
    api_.Caller().Permissions = {"project.*.create_deployment"};
    api_.Protected(std::make_shared<Handler>(api_.Database(), ctrl_, queries_));
  }
  Response Create(std::string body = kBody,
                  std::vector<std::pair<std::string, std::string>> header = {}) {
    return api_.Do({.Path = kPath, .Body = std::move(body), .Header = std::move(header)});
  }

  routestest::Logs logs_;
  routestest::API api_;
  FakeQueries queries_;
  // Shared with the handler; the fixture keeps its own pointer to set answers and read the
  // recorded requests.
  std::shared_ptr<FakeControlPlane> ctrl_ = std::make_shared<FakeControlPlane>();
};

TEST_F(CreateDeploymentTest, ResolvesSlugsInTheCallersWorkspaceAndForwards) {
  Response r = Create();
  ASSERT_EQ(r.Status, 201) << r.Body;
  auto body = r.JSON();
  // Comparing the dumped text pins the whole data object, so an extra field would fail here too.
  EXPECT_EQ(body["data"].dump(), R"({"deploymentId":"d_new"})");
  EXPECT_TRUE(body["meta"]["requestId"].get<std::string>().starts_with("req_"));
  // Looks at the first two keys in iteration order, data and then meta; a third key would not be
  // noticed by this check.
  EXPECT_EQ(std::vector<std::string>({"data", "meta"}),
            std::vector<std::string>({body.begin().key(), std::next(body.begin()).key()}));

  ASSERT_EQ(queries_.calls.size(), 1u);
  // The body names no workspace, so "ws_test" can only have come from the authenticated caller.
  EXPECT_EQ(queries_.calls[0],
            (db::FindAppByWorkspaceAndSlugsParams{
                .WorkspaceID = "ws_test", .ProjectSlug = "web", .AppSlug = "api"}));
  ASSERT_EQ(ctrl_->requests.size(), 1u);
  const ctrlv1::CreateDeploymentRequest& req = ctrl_->requests[0];
  EXPECT_EQ(req.project_id(), "proj_1");
  EXPECT_EQ(req.app_id(), "app_1");
  EXPECT_EQ(req.environment_slug(), "production");
  EXPECT_EQ(req.docker_image(), "ghcr.io/acme/api:1.2");
  ASSERT_TRUE(req.has_git_commit());
  EXPECT_EQ(req.git_commit().branch(), "main");
  // kBody has no gitCommit, so the SHA reads as the protobuf default while the commit itself is
  // present because of the branch.
  EXPECT_EQ(req.git_commit().commit_sha(), "");
  EXPECT_EQ(req.trigger(), ctrlv1::DEPLOYMENT_TRIGGER_API);
  // The subject ID of the authenticated caller, which the handler passes on as the one who
  // triggered the deployment.
  EXPECT_EQ(req.triggered_by(), "key_test");
}

// An empty response still counts as success: the unset deployment_id reads as "", and the handler
// copies it into a 201 without checking it.
TEST_F(CreateDeploymentTest, AnAnswerWithoutIdGivesAnEmptyId) {
  ctrl_->answer = ctrlv1::CreateDeploymentResponse();
  Response r = Create();
  ASSERT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(r.JSON()["data"].dump(), R"({"deploymentId":""})");
}

// Runs the prefix rule through the whole route, which also proves that the handler reads the right
// header. Matching is case-sensitive and anchored at the start, so "Velto-CLI/1.4.0" and
// "my-velto-cli/1.0" both count as API.
TEST_F(CreateDeploymentTest, TriggerFromTheClientHeader) {
  struct Case {
    const char* client;  // "" leaves the header out
    ctrlv1::DeploymentTrigger trigger;
  };
  for (const Case& c : {
           Case{"velto-cli/1.4.0", ctrlv1::DEPLOYMENT_TRIGGER_CLI},
           Case{"velto-cli/", ctrlv1::DEPLOYMENT_TRIGGER_CLI},
           Case{"velto-cli", ctrlv1::DEPLOYMENT_TRIGGER_API},
           Case{"Velto-CLI/1.4.0", ctrlv1::DEPLOYMENT_TRIGGER_API},
           Case{"my-velto-cli/1.0", ctrlv1::DEPLOYMENT_TRIGGER_API},
           Case{"", ctrlv1::DEPLOYMENT_TRIGGER_API},
       }) {
    // Requests pile up across the loop; without this the size check below would fail on the second
    // case.
    ctrl_->requests.clear();
    Response r = Create(kBody, {{"X-Velto-Client", c.client}});
    ASSERT_EQ(r.Status, 201) << c.client << ": " << r.Body;
    ASSERT_EQ(ctrl_->requests.size(), 1u);
    EXPECT_EQ(ctrl_->requests[0].trigger(), c.trigger) << c.client;
  }
}

// Only the SHA is sent, so the other commit fields read as protobuf defaults. These getters cannot
// tell an unset field from one set to "" or 0.
TEST_F(CreateDeploymentTest, CommitFieldsOnlyWhenGiven) {
  Response r = Create(R"({"project":"web","app":"api","branch":"feat","environmentSlug":"preview",)"
                      R"("dockerImage":"img","gitCommit":{"commitSha":"abc123"}})");
  ASSERT_EQ(r.Status, 201) << r.Body;
  // at(0) throws when nothing was recorded, so the test fails cleanly instead of reading past the
  // end.
  const ctrlv1::GitCommitInfo& commit = ctrl_->requests.at(0).git_commit();
  EXPECT_EQ(commit.branch(), "feat");
  EXPECT_EQ(commit.commit_sha(), "abc123");
  EXPECT_EQ(commit.commit_message(), "");
  EXPECT_EQ(commit.author_handle(), "");
  EXPECT_EQ(commit.timestamp(), 0);
}

// Only an invalid argument and a missing resource keep a 4xx status. A control-plane
// kUnauthenticated becomes 500, not 401, and unmapped codes such as kAlreadyExists share the
// generic 500 detail with errors that carry no connect code at all.
TEST_F(CreateDeploymentTest, ControlPlaneErrors) {
  struct Case {
    Error err;
    int status;
    const char* title;
    const char* detail;
  };
  const Case cases[] = {
      {connect::NewError(connect::Code::kInvalidArgument, "docker_image is required"), 400,
       "Bad Request", "Invalid request for create deployment."},
      {connect::NewError(connect::Code::kNotFound, "no such project"), 404, "Not Found",
       "Project not found."},
      {connect::NewError(connect::Code::kUnauthenticated, "bad token"), 500,
       "Internal Server Error", "Failed to authenticate with service."},
      {connect::NewError(connect::Code::kUnavailable, "connection refused"), 500,
       "Internal Server Error", "Failed to create deployment."},
      {connect::NewError(connect::Code::kAlreadyExists, "dup"), 500, "Internal Server Error",
       "Failed to create deployment."},
      {errors::New("dial tcp: i/o timeout"), 500, "Internal Server Error",
       "Failed to create deployment."},
  };
  for (const Case& c : cases) {
    ctrl_->answer = c.err;
    Response r = Create();
    SCOPED_TRACE(c.err.Text());
    ASSERT_EQ(r.Status, c.status) << r.Body;
    auto body = r.JSON();
    EXPECT_EQ(body["error"]["title"], c.title);
    EXPECT_EQ(body["error"]["detail"], c.detail);
    // The "errors" member belongs to the 400 answer alone; the 404 and 500 answers must not have
    // it.
    EXPECT_EQ(body["error"].contains("errors"), c.status == 400) << r.Body;
    // The control plane's own words stay out of the answer.
    EXPECT_EQ(r.Body.find(std::string(c.err.Text())), std::string::npos) << r.Body;
  }
}

// The second case wraps the no-rows error, so the not-found test has to look through wrapping and
// not just compare the outermost error. The third has an empty detail because the handler wraps it
// with an internal message and no public one.
TEST_F(CreateDeploymentTest, LookupErrorsStopBeforeTheControlPlane) {
  struct Case {
    Error err;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {mysql::ErrNoRows(), 404, "The requested project or app does not exist."},
      {errors::Wrap(mysql::ErrNoRows(), "scan"), 404,
       "The requested project or app does not exist."},
      {errors::New("Lost connection to server during query"), 500, ""},
  };
  for (const Case& c : cases) {
    queries_.app = c.err;
    Response r = Create();
    SCOPED_TRACE(c.err.Text());
    ASSERT_EQ(r.Status, c.status) << r.Body;
    EXPECT_EQ(r.JSON()["error"]["detail"], c.detail);
  }
  // Checked once after the loop, since none of the three cases may have reached the control plane.
  EXPECT_TRUE(ctrl_->requests.empty());
  auto lines = logs_.With(R"(msg="api error")");
  // Three requests ran but one line is expected: the two 404s are not logged as "api error", only
  // the 500 is.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to find project and app"), std::string::npos) << lines[0];
}

// The fake lookup resolves to proj_1, so a grant on proj_2 is refused although it names the right
// action, and the wildcard is refused when it names another action.
TEST_F(CreateDeploymentTest, PermissionsOfTheResolvedProject) {
  struct Case {
    std::vector<std::string> permissions;
    int status;
  };
  for (const Case& c : {
           Case{{"project.*.create_deployment"}, 201},
           Case{{"project.proj_1.create_deployment"}, 201},
           Case{{"project.proj_2.create_deployment"}, 403},
           Case{{"project.*.read_deployment"}, 403},
           Case{{}, 403},
       }) {
    // Reset per case so that the count below is 1 or 0 for this request alone.
    ctrl_->requests.clear();
    api_.Caller().Permissions = c.permissions;
    Response r = Create();
    SCOPED_TRACE(c.permissions.empty() ? "none" : c.permissions[0]);
    ASSERT_EQ(r.Status, c.status) << r.Body;
    // A 403 must leave the control plane untouched, not merely change the answer.
    EXPECT_EQ(ctrl_->requests.size(), c.status == 201 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(r.JSON()["error"]["title"], "Insufficient Permissions");
    }
  }
}

// Default registers the route without the protected chain, so no principal is set. The body is
// valid, which leaves the missing principal as the reason for the 400, and neither the lookup nor
// the control plane may have been called.
TEST_F(CreateDeploymentTest, WithoutPrincipalTheHandlerRefuses) {
  routestest::API open;
  FakeQueries queries;
  auto ctrl = std::make_shared<FakeControlPlane>();
  open.Default(std::make_shared<Handler>(open.Database(), ctrl, queries));
  Response r = open.Do({.Path = kPath, .Body = kBody});
  EXPECT_EQ(r.Status, 400) << r.Body;
  EXPECT_TRUE(queries.calls.empty());
  EXPECT_TRUE(ctrl->requests.empty());
}

}  // namespace
}  // namespace velto::v1_create_deployment
