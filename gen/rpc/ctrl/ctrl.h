// The control plane's deployment service as the routes see it: plain request and response
// messages in, the response or an RPC error out.
//
//   ctrlv1::CreateDeploymentRequest req;
//   req.set_project_id(project.id);
//   ...
//   Result<ctrlv1::CreateDeploymentResponse> resp = services.ctrl->CreateDeployment(ctx, req);
//   if (!resp.ok()) {
//     switch (connect::CodeOf(resp.error())) { ... }   // pkg/connect/error.h
//   }
//   Use(resp->deployment_id());
//
// The production implementation is `ConnectDeployServiceClient` (connect_client.h); tests
// of the routes may implement this interface with a fake. Implementations are thread-safe.
#pragma once

#include "gen/proto/ctrl/v1/ctrlv1.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace velto::ctrl {

class DeployServiceClient {
 public:
  virtual ~DeployServiceClient() = default;

  // Each returns the method's response, or the error of the call exactly as the Connect
  // runtime or the control plane gave it (read its code with connect::CodeOf).
  [[nodiscard]] virtual Result<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context& ctx, const ctrlv1::AuthorizeDeploymentRequest& req) = 0;
  [[nodiscard]] virtual Result<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context& ctx, const ctrlv1::CancelDeploymentRequest& req) = 0;
  [[nodiscard]] virtual Result<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context& ctx, const ctrlv1::CreateDeploymentRequest& req) = 0;
  [[nodiscard]] virtual Result<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context& ctx, const ctrlv1::GetDeploymentRequest& req) = 0;
  [[nodiscard]] virtual Result<ctrlv1::PromoteResponse> Promote(
      const Context& ctx, const ctrlv1::PromoteRequest& req) = 0;
  [[nodiscard]] virtual Result<ctrlv1::RollbackResponse> Rollback(
      const Context& ctx, const ctrlv1::RollbackRequest& req) = 0;
};

}  // namespace velto::ctrl
