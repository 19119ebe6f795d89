/*
 * Checks the trigger choice and the request mapping as plain function calls, with no server or
 * fakes. One mapping test compares an entire message against a hand-built one, the other follows
 * the optional commit fields as they are filled in.
 */
#include "svc/api/routes/v1_create_deployment/request.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace velto::v1_create_deployment {
namespace {

// The leading-space case shows that the value is not trimmed before the prefix is compared.
TEST(TriggerForTest, OnlyTheExactPrefixMeansCLI) {
  struct Case {
    std::string_view client;
    ctrlv1::DeploymentTrigger want;
  } cases[] = {
      {"velto-cli/1.4.0", ctrlv1::DEPLOYMENT_TRIGGER_CLI},
      {"velto-cli/", ctrlv1::DEPLOYMENT_TRIGGER_CLI},  // exactly ten bytes
      {"velto-cli", ctrlv1::DEPLOYMENT_TRIGGER_API},   // nine, no slash
      {"Velto-CLI/1.0", ctrlv1::DEPLOYMENT_TRIGGER_API},
      {" velto-cli/1.0", ctrlv1::DEPLOYMENT_TRIGGER_API},
      {"curl/8.0", ctrlv1::DEPLOYMENT_TRIGGER_API},
      {"", ctrlv1::DEPLOYMENT_TRIGGER_API},
  };
  for (const auto& c : cases) EXPECT_EQ(TriggerFor(c.client), c.want) << c.client;
}

// GitCommit stays unset here; tests that need a commit add it to their own copy.
openapi::V1DeployCreateDeploymentRequestBody Body() {
  openapi::V1DeployCreateDeploymentRequestBody b;
  b.Project = "web";
  b.App = "api";
  b.Branch = "main";
  b.EnvironmentSlug = "production";
  b.DockerImage = "ghcr.io/acme/api:1.2";
  return b;
}

TEST(BuildRequestTest, WithoutCommitStillSendsTheBranch) {
  auto req = BuildRequest(Body(), "proj_1", "app_1", ctrlv1::DEPLOYMENT_TRIGGER_API, "key_1");
  ctrlv1::CreateDeploymentRequest want;
  want.set_project_id("proj_1");
  want.set_environment_slug("production");
  want.set_docker_image("ghcr.io/acme/api:1.2");
  want.mutable_git_commit()->set_branch("main");
  want.set_app_id("app_1");
  want.set_trigger(ctrlv1::DEPLOYMENT_TRIGGER_API);
  want.set_triggered_by("key_1");
  // Compares the messages as a whole, so a field that BuildRequest sets beyond those in want fails
  // the test as well. DebugString prints the actual request on failure.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(req, want)) << req.DebugString();
  EXPECT_FALSE(req.has_keyspace_id());
  EXPECT_EQ(req.command_size(), 0);
  EXPECT_EQ(req.trigger_reason(), "");
}

TEST(BuildRequestTest, CommitFieldsOnlyWhenPresent) {
  auto body = Body();
  // An empty commit object first, so that every field except the SHA assigned next is absent.
  body.GitCommit = openapi::V1DeployGitCommit{};
  body.GitCommit->CommitSha = "abc123";
  auto req = BuildRequest(body, "p", "a", ctrlv1::DEPLOYMENT_TRIGGER_CLI, "k");
  // The branch comes from the body's top level and survives the presence of a commit object.
  EXPECT_EQ(req.git_commit().branch(), "main");
  EXPECT_EQ(req.git_commit().commit_sha(), "abc123");
  EXPECT_EQ(req.git_commit().commit_message(), "");
  EXPECT_EQ(req.git_commit().author_handle(), "");
  EXPECT_EQ(req.git_commit().author_avatar_url(), "");
  EXPECT_EQ(req.git_commit().timestamp(), 0);
  EXPECT_EQ(req.git_commit().fork_repository(), "");
  EXPECT_EQ(req.trigger(), ctrlv1::DEPLOYMENT_TRIGGER_CLI);

  // Extends the same body, so the second request has every optional commit field present.
  body.GitCommit->CommitMessage = "fix: things";
  body.GitCommit->AuthorHandle = "octo";
  body.GitCommit->AuthorAvatarUrl = "https://example.test/a.png";
  // Too large for 32 bits, so a narrowing conversion on the way would change the value compared
  // below.
  body.GitCommit->Timestamp = 1700000000000;
  req = BuildRequest(body, "p", "a", ctrlv1::DEPLOYMENT_TRIGGER_API, "k");
  EXPECT_EQ(req.git_commit().commit_message(), "fix: things");
  EXPECT_EQ(req.git_commit().author_handle(), "octo");
  EXPECT_EQ(req.git_commit().author_avatar_url(), "https://example.test/a.png");
  EXPECT_EQ(req.git_commit().timestamp(), 1700000000000);
}

}  // namespace
}  // namespace velto::v1_create_deployment
