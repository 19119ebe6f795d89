/*
 * Picks the deployment trigger from the client header and copies the API body, the resolved IDs
 * and the caller into one control-plane message.
 */
#include "svc/api/routes/v1_create_deployment/request.h"

namespace velto::v1_create_deployment {

ctrlv1::DeploymentTrigger TriggerFor(std::string_view client) {
  // The bare prefix is enough: "velto-cli/" (ten bytes) matches, "velto-cli" (nine) does not.
  if (client.size() >= kCLIClientPrefix.size() && client.starts_with(kCLIClientPrefix)) {
    return ctrlv1::DEPLOYMENT_TRIGGER_CLI;
  }
  return ctrlv1::DEPLOYMENT_TRIGGER_API;
}

ctrlv1::CreateDeploymentRequest BuildRequest(
    const openapi::V1DeployCreateDeploymentRequestBody& body, std::string projectID,
    std::string appID, ctrlv1::DeploymentTrigger trigger, std::string triggeredBy) {
  ctrlv1::CreateDeploymentRequest req;
  req.set_project_id(std::move(projectID));
  req.set_environment_slug(body.EnvironmentSlug);
  req.set_docker_image(body.DockerImage);
  // mutable_git_commit creates the submessage, so has_git_commit() is true even when the body has
  // no commit.
  ctrlv1::GitCommitInfo* commit = req.mutable_git_commit();
  commit->set_branch(body.Branch);
  // Each field is tested by itself; a commit with only a SHA leaves the others at their protobuf
  // defaults.
  if (body.GitCommit) {
    const openapi::V1DeployGitCommit& c = *body.GitCommit;
    if (c.CommitSha) commit->set_commit_sha(*c.CommitSha);
    if (c.CommitMessage) commit->set_commit_message(*c.CommitMessage);
    if (c.AuthorHandle) commit->set_author_handle(*c.AuthorHandle);
    if (c.AuthorAvatarUrl) commit->set_author_avatar_url(*c.AuthorAvatarUrl);
    if (c.Timestamp) commit->set_timestamp(*c.Timestamp);
  }
  req.set_app_id(std::move(appID));
  req.set_trigger(trigger);
  req.set_triggered_by(std::move(triggeredBy));
  return req;
}

}  // namespace velto::v1_create_deployment
