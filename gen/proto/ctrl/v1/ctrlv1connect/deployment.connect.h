// The Connect client of the control plane's DeployService: one unary client per method,
// each at the procedure path "/ctrl.v1.DeployService/<Method>" behind the base URL.
//
//   auto client = ctrlv1connect::NewDeployServiceClient(
//       connect::NewHTTPClient(), "http://127.0.0.1:7091/",
//       {connect::WithInterceptors({*interceptor::NewHeaderInjector(headers)})});
//   connect::Request<ctrlv1::CreateDeploymentRequest> req(msg);
//   auto resp = client->CreateDeployment(ctx, req);   // Result<unique_ptr<Response<...>>>
//
// Every trailing "/" of the base URL is removed, so "http://h/" and "http://h" give the
// same procedure URLs and a base URL with a path keeps it. A base URL that cannot be used
// does not fail here: each call then fails with an RPC error of code unavailable.
//
// Routes do not use this layer directly; they hold the traced `ctrl::DeployServiceClient`
// (gen/rpc/ctrl/ctrl.h) built over it. Thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "gen/proto/ctrl/v1/ctrlv1.h"
#include "pkg/connect/connect.h"

namespace velto::ctrlv1connect {

inline constexpr std::string_view kDeployServiceName = "ctrl.v1.DeployService";

inline constexpr std::string_view kDeployServiceCreateDeploymentProcedure =
    "/ctrl.v1.DeployService/CreateDeployment";
inline constexpr std::string_view kDeployServiceGetDeploymentProcedure =
    "/ctrl.v1.DeployService/GetDeployment";
inline constexpr std::string_view kDeployServiceRollbackProcedure =
    "/ctrl.v1.DeployService/Rollback";
inline constexpr std::string_view kDeployServicePromoteProcedure = "/ctrl.v1.DeployService/Promote";
inline constexpr std::string_view kDeployServiceAuthorizeDeploymentProcedure =
    "/ctrl.v1.DeployService/AuthorizeDeployment";
inline constexpr std::string_view kDeployServiceCancelDeploymentProcedure =
    "/ctrl.v1.DeployService/CancelDeployment";

template <class T>
using ResponseOf = Result<std::unique_ptr<connect::Response<T>>>;

// The operations of DeployService over Connect requests and responses.
class DeployServiceClient {
 public:
  virtual ~DeployServiceClient() = default;
  virtual ResponseOf<ctrlv1::AuthorizeDeploymentResponse> AuthorizeDeployment(
      const Context& ctx, connect::Request<ctrlv1::AuthorizeDeploymentRequest>& req) = 0;
  virtual ResponseOf<ctrlv1::CancelDeploymentResponse> CancelDeployment(
      const Context& ctx, connect::Request<ctrlv1::CancelDeploymentRequest>& req) = 0;
  virtual ResponseOf<ctrlv1::CreateDeploymentResponse> CreateDeployment(
      const Context& ctx, connect::Request<ctrlv1::CreateDeploymentRequest>& req) = 0;
  virtual ResponseOf<ctrlv1::GetDeploymentResponse> GetDeployment(
      const Context& ctx, connect::Request<ctrlv1::GetDeploymentRequest>& req) = 0;
  virtual ResponseOf<ctrlv1::PromoteResponse> Promote(
      const Context& ctx, connect::Request<ctrlv1::PromoteRequest>& req) = 0;
  virtual ResponseOf<ctrlv1::RollbackResponse> Rollback(
      const Context& ctx, connect::Request<ctrlv1::RollbackRequest>& req) = 0;
};

// Builds the six clients over `http` (shared by all of them). The options apply to every
// client, after the method's schema.
std::shared_ptr<DeployServiceClient> NewDeployServiceClient(
    std::shared_ptr<connect::HTTPClient> http, std::string_view baseURL,
    std::vector<connect::ClientOption> options = {});

}  // namespace velto::ctrlv1connect
