// `ConnectDeployServiceClient`: the deployment service over Connect, one span per call.
//
// Built once at start-up:
//
//   auto auth = interceptor::NewHeaderInjector({{"Authorization", "Bearer " + cfg.token}});
//   if (!auth.ok()) return auth.error();
//   std::shared_ptr<ctrl::DeployServiceClient> ctrl = ctrl::NewConnectDeployServiceClient(
//       ctrlv1connect::NewDeployServiceClient(connect::NewHTTPClient(), cfg.url,
//                                             {connect::WithInterceptors({*auth})}));
//
// Each call opens the span "DeployService.<Method>" (tracing::Start), wraps the message in
// a Connect request without extra headers and calls the inner client. A failure marks the
// span failed with the error's text, except an RPC error of code not_found, which is an
// ordinary answer; the span ends on every path and the error is returned unchanged (the
// very same error value, neither wrapped nor translated).
//
// Thread-safe; `inner` is shared.
#pragma once

#include <memory>

#include "gen/proto/ctrl/v1/ctrlv1connect/deployment.connect.h"
#include "gen/rpc/ctrl/ctrl.h"

namespace velto::ctrl {

class ConnectDeployServiceClient final : public DeployServiceClient {
 public:
  explicit ConnectDeployServiceClient(std::shared_ptr<ctrlv1connect::DeployServiceClient> inner)
      : inner_(std::move(inner)) {}

  Result<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context& ctx, const ctrlv1::AuthorizeDeploymentRequest& req) override;
  Result<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context& ctx, const ctrlv1::CancelDeploymentRequest& req) override;
  Result<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context& ctx, const ctrlv1::CreateDeploymentRequest& req) override;
  Result<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context& ctx, const ctrlv1::GetDeploymentRequest& req) override;
  Result<ctrlv1::PromoteResponse> Promote(const Context& ctx,
                                          const ctrlv1::PromoteRequest& req) override;
  Result<ctrlv1::RollbackResponse> Rollback(const Context& ctx,
                                            const ctrlv1::RollbackRequest& req) override;

 private:
  std::shared_ptr<ctrlv1connect::DeployServiceClient> inner_;
};

std::shared_ptr<ConnectDeployServiceClient> NewConnectDeployServiceClient(
    std::shared_ptr<ctrlv1connect::DeployServiceClient> inner);

}  // namespace velto::ctrl
